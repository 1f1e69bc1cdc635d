// The file model in one include: the file item, byte ranges and the content pipeline.
#pragma once

#include "vclient/files/fileObj.hpp"
#include "vclient/files/pipeline.hpp"
#include "vclient/files/velmFileInfo.hpp"
