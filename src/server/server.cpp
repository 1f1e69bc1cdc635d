#include "server/server.hpp"

#include <exception>
#include <ostream>

#include "vclient/error.hpp"
#include "vclient/version.hpp"

namespace vclient::server {

int run(int /*argc*/, char** /*argv*/, std::ostream& out, std::ostream& err) {
  try {
    out << "Vclient" << VERSION << " local service\n";
    return 0;
  } catch (const ExitRequest& exit) {
    return exit.status;
  } catch (const std::exception& e) {
    err << "velm-server: " << e.what() << "\n";
    return 1;
  }
}

}  // namespace vclient::server
