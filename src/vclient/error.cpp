/*
 * Turns a system call's error number into an exception holding both its text and the number.
 */
#include "vclient/error.hpp"

#include <cstring>

namespace vclient {

IOError::IOError(const std::string& message, int error_number)
    : Error(message), errno_(error_number) {}

IOError io_error(const std::string& operation, const std::string& path, int error_number) {
  // `error_number` was read by the caller, so building these strings cannot overwrite it.
  return IOError(operation + ": " + path + ": " + std::strerror(error_number), error_number);
}

}  // namespace vclient
