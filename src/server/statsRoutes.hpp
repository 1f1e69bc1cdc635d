// The statistics view of the local web service: "/jobs/<jobid>/stats", one row per backup of
// the job catalogue's statistics table, newest first, completed with display texts.
// Handlers keep no state between requests.
#pragma once

#include <vector>

#include "server/router.hpp"
#include "vclient/value.hpp"

namespace vclient::server {

void add_stats_routes(Router& router);

// Completes every statistics row in place and returns `stats`: `ratio` (sent bytes as a
// percentage of scanned bytes, "100.00" when nothing was scanned), the size and duration
// texts, and `start_date`/`end_date` as local "%d/%m/%Y %H:%M". A value the catalogue holds
// as null (a backup still running, or one that crashed) gives an empty text.
// Throws ValueError for a date or number that is not a decimal number.
std::vector<Value>& humanize_stats(std::vector<Value>& stats);

}  // namespace vclient::server
