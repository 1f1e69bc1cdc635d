/*
 * Refuses unusable job ids by throwing, first on the whole text and then byte by byte.
 */
#include "vclient/jobId.hpp"

#include "vclient/error.hpp"
#include "vclient/jsonText.hpp"

namespace vclient {

void check_job_id(const std::string& jobid) {
  if (jobid.empty()) throw ValueError("job id: empty");
  if (jobid == kGlobalSectionId) {
    throw ValueError("job id: \"___\" is the global section, not a job");
  }
  for (std::size_t i = 0; i < jobid.size(); ++i) {
    const char c = jobid[i];
    // The unsigned copy matters where char is signed: the bytes of "é" (0xC3 0xA9) would otherwise
    // be negative, pass for less than 0x20 and get a good id refused.
    const auto u = static_cast<unsigned char>(c);
    // C1 controls U+0080..U+009F are encoded as 0xC2 0x80..0x9F.
    const bool c1_control = u == 0xC2 && i + 1 < jobid.size() &&
                            static_cast<unsigned char>(jobid[i + 1]) >= 0x80 &&
                            static_cast<unsigned char>(jobid[i + 1]) <= 0x9F;
    if (c == '.' || c == '/' || c == '\\' || u < 0x20 || u == 0x7f || c1_control) {
      throw ValueError("job id: " + json_quote(jobid) +
                       ": must not hold \".\", \"/\", \"\\\" or control characters");
    }
  }
}

}  // namespace vclient
