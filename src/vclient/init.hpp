// One-time set-up of the library for a process. Every `main` calls `vclient::init()`
// first; later calls do nothing. Safe from any thread (std::call_once).
#pragma once

namespace vclient {

// Initialises the process-wide parts of the library (libcurl's global state ...).
void init();

}  // namespace vclient
