// Error types shared by the whole client library.
//
// Every failure the library reports is an exception derived from `vclient::Error`
// (itself a std::runtime_error), so a caller can catch the library's errors as one family
// or pick a precise one. `ExitRequest` is the exception: it asks the process to end with a
// status and deliberately does not derive from std::exception, so retry loops and
// catch-alls let it through to `main`.
#pragma once

#include <stdexcept>
#include <string>

namespace vclient {

// Base of every error the library raises; the message reads "component: object: cause".
class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A key missing from a map-like value (the original's KeyError).
class KeyError : public Error {
 public:
  using Error::Error;
};

// A value of the wrong type for the operation.
class TypeError : public Error {
 public:
  using Error::Error;
};

// A value of the right type but outside what the operation accepts.
class ValueError : public Error {
 public:
  using Error::Error;
};

// An operation that the class does not implement (abstract base operations).
class NotImplementedError : public Error {
 public:
  using Error::Error;
};

// A failure of the operating system (open, read, write, rename ...). Carries errno.
class IOError : public Error {
 public:
  IOError(const std::string& message, int error_number);
  [[nodiscard]] int error_number() const noexcept { return errno_; }

 private:
  int errno_;
};

// Reading a file's content failed or ended early.
class ReadError : public IOError {
 public:
  using IOError::IOError;
};

// Builds the I/O error for a failed system call from errno:
// "<operation>: <path>: <strerror(errno)>". Never put a secret in `path`.
[[nodiscard]] IOError io_error(const std::string& operation, const std::string& path,
                               int error_number);

// Asks the process to end with `status`. Not a std::exception on purpose (see above).
struct ExitRequest {
  int status;
};

}  // namespace vclient
