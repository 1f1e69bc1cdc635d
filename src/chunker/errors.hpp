// Errors of the chunker package.
//
// A chunk size of 0 makes the expected share of boundaries 1/0; the chunkers report it
// as `ZeroDivisionError` instead of dividing (which would give infinity or crash).
#pragma once

#include "vclient/error.hpp"

namespace vclient::chunker {

// A computation divided by zero (a chunk size of 0).
class ZeroDivisionError : public Error {
 public:
  using Error::Error;
};

}  // namespace vclient::chunker
