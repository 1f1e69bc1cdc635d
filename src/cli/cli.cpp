/*
 * Parses the command line, applies the settings it names and runs one verb. `run` fills an
 * `Arguments` from the parser; `run_verb` then sets the certificate bundle and the folders and
 * goes either to the updater or to a `Velm` kernel built for the job. Parse errors have their own
 * inner handler in `run`, while failures of the verb itself reach the outer handlers, which turn
 * them into exit statuses.
 */
#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <exception>
#include <filesystem>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/updater.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/version.hpp"

namespace vclient::cli {
namespace {

struct Arguments {
  std::string jobid = "backup1";
  bool quiet = false;
  std::string dest;
  std::vector<std::string> bfids;
  std::string confdir;
  std::string ca_bundle;
  bool show_version = false;
};

// One line: the error text with its line breaks turned into blanks.
std::string one_line(std::string text) {
  std::replace(text.begin(), text.end(), '\n', ' ');
  std::replace(text.begin(), text.end(), '\r', ' ');
  return text;
}

int run_verb(const std::string& verb, const Arguments& args, std::ostream& out, Options options) {
  // The overrides go in before the updater or the kernel is built, so that they are in place when
  // either starts.
  if (!args.ca_bundle.empty()) set_ca_bundle(args.ca_bundle);
  if (!args.confdir.empty()) {
    bos().setDataDir(args.confdir);
    bos().setConfPath((std::filesystem::path(args.confdir) / "velm.conf").string());
  }
  // This branch returns before a kernel is built, so `--jobid` and `--quiet` have no effect on an
  // upgrade.
  if (verb == "upgrade") {
    if (options.upgrade) {
      options.upgrade();
    } else {
      Updater updater;
      if (updater.need_update()) updater.install();
    }
    return 0;
  }
  // Replaces any stream the caller put into the options, and has to come before they are moved
  // into the kernel.
  options.velm.out = &out;
  Velm kernel(args.jobid, std::move(options.velm));
  if (!args.quiet) kernel.set_verbose();
  if (verb == "backup") {
    (void)kernel.backup();
  } else if (verb == "calc") {
    const Value result = kernel.calc();
    if (!args.quiet) out << json_dumps(result) << "\n";
  } else if (verb == "restore") {
    kernel.restore(args.bfids, args.dest);
  }
  return 0;
}

}  // namespace

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  return run(argc, argv, out, err, Options{});
}

int run(int argc, char** argv, std::ostream& out, std::ostream& err, Options options) {
  try {
    CLI::App app{"Vclient backup client"};
    app.failure_message(CLI::FailureMessage::help);
    Arguments args;
    app.add_flag("--version", args.show_version, "print the version and exit");
    app.add_option("--jobid", args.jobid, "the job (default backup1)");
    app.add_flag("--quiet", args.quiet, "console shows warnings and errors only");
    app.add_option("--dest", args.dest, "restore: the destination folder, or INPLACE");
    // Each use takes one value; `TakeAll` lets repeated uses add up in `bfids`, where a one-value
    // option would otherwise reject the second.
    app.add_option("--bfid", args.bfids, "restore: one entry bid_<backup id>/fid_<file id>; repeatable")
        ->expected(1)
        ->multi_option_policy(CLI::MultiOptionPolicy::TakeAll);
    app.add_option("--confdir", args.confdir, "the folder of the configuration and the job data");
    // The empty group name keeps this option out of the help text, though it still parses.
    app.add_option("--ca-bundle", args.ca_bundle, "trust this PEM bundle for the backup server")
        ->group("");
    std::vector<std::pair<std::string, CLI::App*>> verbs;
    for (const auto& [name, what] :
         {std::pair{"backup", "back up the job"}, std::pair{"calc", "measure the job's selection"},
          std::pair{"restore", "restore entries of the job's backups"},
          std::pair{"upgrade", "bring the program files up to date"}}) {
      CLI::App* sub = app.add_subcommand(name, what);
      // The options all belong to `app`; falling through lets them follow the verb too, as in
      // `backup --quiet`.
      sub->fallthrough();
      verbs.emplace_back(name, sub);
    }
    // Zero verbs must pass here so that `--version` works alone; the check after parsing catches a
    // missing verb.
    app.require_subcommand(0, 1);
    try {
      app.parse(argc, argv);
      if (!args.show_version && app.get_subcommands().empty()) {
        throw CLI::RequiredError("a verb (backup, calc, restore or upgrade)");
      }
    } catch (const CLI::ParseError& e) {
      // `exit` prints the text and returns 0 for a help request; the parser's other codes all
      // become 2.
      const int status = app.exit(e, out, err);
      return status == 0 ? 0 : 2;
    }
    if (args.show_version) {
      out << "Vclient" << VERSION << "\n";
      return 0;
    }
    for (const auto& [name, sub] : verbs) {
      if (sub->parsed()) return run_verb(name, args, out, std::move(options));
    }
    return 2;
  } catch (const ExitRequest& exit) {
    // The request's own status is passed on, with no error line.
    return exit.status;
  } catch (const std::exception& e) {
    err << "velm: " << one_line(e.what()) << "\n";
    return 1;
  }
}

}  // namespace vclient::cli
