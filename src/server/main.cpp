// The local web service.
#include <exception>
#include <iostream>

#include "server/server.hpp"
#include "vclient/init.hpp"

// Initialisation comes first; if it throws, the process exits with 1 and the server is not
// started.
int main(int argc, char** argv) {
  try {
    vclient::init();
  } catch (const std::exception& e) {
    std::cerr << "velm-server: " << e.what() << "\n";
    return 1;
  }
  return vclient::server::run(argc, argv, std::cout, std::cerr);
}
