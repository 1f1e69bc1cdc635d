// The local web service `velm-server`, behind one entry that the thin `main` calls after
// `vclient::init()`, so that tests run the service in-process. Until its routes exist it
// prints the version and returns. Called from one thread at a time.
#pragma once

#include <iosfwd>

namespace vclient::server {

// Runs the service and returns the exit status: 0 on success, the status of an exit
// request, 1 on any other error ("velm-server: <cause>" on `err`). The arguments are not
// read yet. Throws nothing.
// Requires: vclient::init() has run.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace vclient::server
