// The content pipeline package: `Pipeline` (with `JOB_BLOCKSIZE`), `ShaJob`, `SplitJob`,
// `RabinSplitJob` and the segment records they give. See each module for its contract.
#pragma once

#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/rabin_split_job.hpp"
#include "vclient/files/pipeline/segmentRecord.hpp"
#include "vclient/files/pipeline/sha_job.hpp"
#include "vclient/files/pipeline/split_job.hpp"
