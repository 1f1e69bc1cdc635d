// Base of the long-lived service classes (ConfigManager, ConnectionManager, VServerApi,
// BaseRunner): gives every object the logger named after its own class.
#pragma once

#include <string>

#include "vclient/logger/logging.hpp"

namespace vclient {

class BaseClass {
 public:
  virtual ~BaseClass() = default;

 protected:
  // `class_name` is the derived class's own name, e.g. "ConfigManager".
  explicit BaseClass(const std::string& class_name) : logger(logging::getLogger(class_name)) {}

  logging::Logger& logger;
};

}  // namespace vclient
