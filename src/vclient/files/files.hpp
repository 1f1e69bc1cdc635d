// The file model in one include: the file item, byte ranges and the content pipeline.
#pragma once

#include "vclient/files/fileObj.hpp"
#include "vclient/files/pipeline/pipeline.hpp"
#include "vclient/files/pipeline/rabin_split_job.hpp"
#include "vclient/files/pipeline/sha_job.hpp"
#include "vclient/files/pipeline/split_job.hpp"
#include "vclient/files/velmFileInfo.hpp"
