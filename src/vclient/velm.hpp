// The kernel module. Its module functions live below it and are re-exported here for the
// callers that look for them beside the kernel: the version banner (vclient/version.hpp),
// the job's server address and registration state (vclient/config/server.hpp).
#pragma once

#include "vclient/config/server.hpp"
#include "vclient/version.hpp"
