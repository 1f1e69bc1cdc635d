// The log facility in one include: loggers and handlers, the rotating file handler and
// the remote log handler.
#pragma once

#include "vclient/logger/handlers.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"
