// The pipeline job that gives the SHA-1 of the whole content.
//
// Owns its running digest. Used by one thread at a time (see pipeline.hpp).
#pragma once

#include <string>

#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/sha1.hpp"

namespace vclient {

class ShaJob : public Job {
 public:
  ShaJob() = default;

  // Adds the block to the digest.
  void update(std::string_view block) override { s_.update(block); }

  // The SHA-1 of every byte given, as 40 lower-case hexadecimal digits.
  [[nodiscard]] std::string get_sha() const { return s_.hexdigest(); }

 private:
  Sha1 s_;
};

}  // namespace vclient
