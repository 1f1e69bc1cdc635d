// The check every job id passes before it becomes a file name, a dotted key or a command
// argument. Pure function; safe from any thread.
#pragma once

#include <string>

namespace vclient {

// The id of the global section of the configuration; never a job.
inline constexpr const char* kGlobalSectionId = "___";

// Returns normally when `jobid` may name a job. Throws `ValueError` when it is empty, is the
// global section's id "___", or holds ".", "/", "\\", NUL or a control character
// (U+0000..U+001F, U+007F..U+009F).
void check_job_id(const std::string& jobid);

}  // namespace vclient
