// The local web service `velm-server`: its start-up, its route table and its shutdown, behind
// one entry that the thin `main` calls after `vclient::init()`, so that tests run the service
// in-process.
//
// Start-up, in order: the process log (velm.log), the service log "server.log" in the data
// directory, the web application (router) with its static folder "static" of the data
// directory, the request policy and cross-origin headers, the no-cache headers, the routes,
// the static folder, the guarded asset step, the plug-ins' `on_start_server` hooks; then the
// service listens (127.0.0.1:8183, a thread per connection) until GET "/shutdown" has been
// answered. Called from one thread at a time.
#pragma once

#include <functional>
#include <iosfwd>
#include <string>

#include "server/requestConfig.hpp"
#include "server/router.hpp"

namespace vclient::server {

struct ServiceOptions {
  std::string host = "127.0.0.1";
  int port = 8183;  // 0: any free port (tests)
  RouteSettings settings;
  // Attach the process log "velm.log" (and fix the data directory) first.
  bool attach_process_log = true;
  // The asset step (`run_asset_step` of webAssets.hpp for the program; none: no assets
  // unpacked, as the tests start the service). Its errors are printed on
  // `out` and the start-up goes on; an ExitRequest ends the start-up with its status.
  std::function<void()> asset_step;
  // Called with the bound port once the service is about to accept requests.
  std::function<void(int port)> on_listening;
};

// Sets the three no-cache headers on `response`, replacing earlier values.
void disable_cache(HttpResponse& response);

// Runs the service with `options` and returns the exit status: 0 after "/shutdown", the
// status of an exit request, 1 when the start-up fails (the error on `err`: port taken,
// plug-in hook failed, service log not writable ...). Throws nothing.
// Requires: vclient::init() has run.
int run_service(const ServiceOptions& options, std::ostream& out, std::ostream& err);

// The program's entry: `run_service` with the default options and the asset step
// `run_asset_step`. The arguments are not read.
int run(int argc, char** argv, std::ostream& out, std::ostream& err);

}  // namespace vclient::server
