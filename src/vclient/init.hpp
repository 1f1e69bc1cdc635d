// One-time set-up of the library for a process. Every `main` calls `vclient::init()`
// first; later calls do nothing. Safe from any thread (std::call_once).
#pragma once

namespace vclient {

// Initialises the library for the process, in this order: the transfer library's global
// state (`init_transfer`), the platform adapter `bos()`, then the kernel module's set-up,
// which fixes the data directory and attaches the process log ("velm.log" and the console)
// to the root logger. Runs once per process: a second call attaches nothing more. Throws
// what the kernel module's set-up throws (IOError when "velm.log" cannot be opened); a later
// call then tries again.
void init();

// Initialises the transfer library's global state alone, once per process; what the
// modules that make transfer handles need. Never throws.
void init_transfer();

}  // namespace vclient
