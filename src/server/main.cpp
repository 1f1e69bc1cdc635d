// The local web service. Until its routes exist it prints the version and exits.
#include <iostream>

#include "vclient/vclient.hpp"

int main() {
  try {
    vclient::init();
    std::cout << "Vclient" << vclient::VERSION << " local service\n";
    return 0;
  } catch (const vclient::ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    std::cerr << "velm-server: " << e.what() << "\n";
    return 1;
  }
}
