#include "cli/cli.hpp"

#include <CLI/CLI.hpp>

#include <exception>
#include <ostream>

#include "vclient/error.hpp"
#include "vclient/version.hpp"

namespace vclient::cli {

int run(int argc, char** argv, std::ostream& out, std::ostream& err) {
  try {
    CLI::App app{"Vclient backup client"};
    bool show_version = false;
    app.add_flag("--version", show_version, "print the version and exit");
    try {
      app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
      return app.exit(e, out, err);
    }
    out << "Vclient" << VERSION << "\n";
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    err << "velm: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vclient::cli
