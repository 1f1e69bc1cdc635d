// The job routes of the local web service: liveness ("/", "/check_port"), the presets of new
// jobs ("/config"), the job list ("/jobs"), the job information record ("/jobs/<jobid>") and
// the routes that add, delete and rename jobs. Handlers keep no state between requests.
#pragma once

#include <string>

#include "server/requestConfig.hpp"
#include "server/router.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

// Registers the routes on `router`; they read `settings`, which must outlive it.
void add_job_routes(Router& router, const RouteSettings& settings);

// The job information record of `jobid` (id, client_id, server, registered, the five account
// fields of the job catalogue and sync_ok). Throws ConfigNotFound when the job has no
// section, IOError on a file error, Error when the catalogue lacks an account field.
[[nodiscard]] Value job_info(const RouteSettings& settings, const std::string& jobid);

}  // namespace vclient::server
