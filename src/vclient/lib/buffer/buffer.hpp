// The upload bodies in one include: StreamBuffer, StringBuffer, GzipFileBuffer.
#pragma once

#include "vclient/lib/buffer/gzipFileBuffer.hpp"
#include "vclient/lib/buffer/streamBuffer.hpp"
