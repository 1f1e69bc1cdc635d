// The command-line program `velm`: its options and verbs, behind one entry that the thin
// `main` calls after `vclient::init()`, so that tests run the program in-process. Texts for
// the user go to `out`, errors to `err`. Called from one thread at a time.
#pragma once

#include <iosfwd>

namespace vclient::cli {

// Runs the program on its command line and returns the exit status: 0 on success, the
// parser's status on a command-line error (its message on `err`), 1 on any other error
// ("velm: <cause>" on `err`). Throws nothing.
// Requires: vclient::init() has run.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace vclient::cli
