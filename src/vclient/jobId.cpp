#include "vclient/jobId.hpp"

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"

namespace vclient {

void check_job_id(const std::string& jobid) {
  if (jobid.empty()) throw ValueError("job id: empty");
  if (jobid == kGlobalSectionId) {
    throw ValueError("job id: \"___\" is the global section, not a job");
  }
  for (const char c : jobid) {
    const auto u = static_cast<unsigned char>(c);
    if (c == '.' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f) {
      throw ValueError("job id: " + json_quote(jobid) +
                       ": must not hold \".\", \"/\", \"\\\" or control characters");
    }
  }
}

}  // namespace vclient
