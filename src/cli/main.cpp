// The client's command-line program.
#include <CLI/CLI.hpp>

#include <iostream>

#include "vclient/vclient.hpp"

int main(int argc, char** argv) {
  try {
    vclient::init();
    CLI::App app{"Vclient backup client"};
    bool show_version = false;
    app.add_flag("--version", show_version, "print the version and exit");
    CLI11_PARSE(app, argc, argv);
    std::cout << "Vclient" << vclient::VERSION << "\n";
    return 0;
  } catch (const vclient::ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    std::cerr << "velm: " << e.what() << "\n";
    return 1;
  }
}
