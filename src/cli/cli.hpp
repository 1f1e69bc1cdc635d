// The command-line program `velm`: its verbs and options, behind one entry that the thin
// `main` calls after `vclient::init()`, so that tests run the program in-process.
//
//   velm [--confdir DIR] backup|calc|restore|upgrade [--jobid ID] [--quiet]
//        [--dest DIR] [--bfid ENTRY]...
//
// Each verb builds the kernel of the job (`Velm`) and calls its operation of the same name
// ("upgrade" runs the updater). Texts for the user go to `out`, errors to `err`. Called
// from one thread at a time.
#pragma once

#include <functional>
#include <iosfwd>

#include "vclient/velm.hpp"

namespace vclient::cli {

struct Options {
  // The kernel's outside pieces (backup runner, scheduler, restore engine ...).
  Velm::Options velm;
  // The updater of the verb "upgrade". Default: the updater (`need_update`, then
  // `install`), reading the descriptor below the program directory.
  std::function<void()> upgrade;
};

// Runs the program on its command line and returns the exit status: 0 on success (also
// for "--help" and "--version"), 2 for a command line it cannot read (the parser's
// message and the usage text on `err`), 255 when the job has no server, 1 on any other
// error (one line "velm: <cause>" on `err`). Throws nothing.
// Requires: vclient::init() has run.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);
int run(int argc, char** argv, std::ostream& out, std::ostream& err, Options options);

}  // namespace vclient::cli
