// The library's platform pieces in one include: the platform adapter `bos()`, statistics,
// the multi-file archive, the plug-in manager, the upload buffers and the lock file.
#pragma once

#include "vclient/lib/backupOs.hpp"
#include "vclient/lib/buffer/buffer.hpp"
#include "vclient/lib/flock.hpp"
#include "vclient/lib/multiFileArchive.hpp"
#include "vclient/lib/plugin/pluginManager.hpp"
#include "vclient/lib/statCollector.hpp"
