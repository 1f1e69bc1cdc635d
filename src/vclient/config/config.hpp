// The configuration store in one include, with the job's server settings.
#pragma once

#include "vclient/config/configManager.hpp"
#include "vclient/config/server.hpp"
