// The client's command-line program.
#include <exception>
#include <iostream>

#include "cli/cli.hpp"
#include "vclient/init.hpp"

// `run` requires `init` to have succeeded, and its handlers do not cover `init`, hence the
// separate catch.
int main(int argc, char** argv) {
  try {
    vclient::init();
  } catch (const std::exception& e) {
    std::cerr << "velm: " << e.what() << "\n";
    return 1;
  }
  return vclient::cli::run(argc, argv, std::cout, std::cerr);
}
