// Umbrella header: every shared name of the client library in one include, gathered in the
// order of the library's set-up (`init()`): the base and configuration store, the file
// selection, the catalogue, the file model, the updater, the platform pieces, the task
// scheduler, the kernel, the version, the server connection, the runners and the log facility.
#pragma once

#include "vclient/baseClass.hpp"
#include "vclient/config/config.hpp"
#include "vclient/fileIterator/fileIterator.hpp"
#include "vclient/db/db.hpp"
#include "vclient/files/files.hpp"
#include "vclient/lib/updater.hpp"
#include "vclient/lib/lib.hpp"
#include "vclient/lib/guiMsg.hpp"
#include "vclient/lib/utils.hpp"
#include "vclient/lib/scheduler/scheduler.hpp"
#include "vclient/velm.hpp"
#include "vclient/version.hpp"
#include "vclient/net/net.hpp"
#include "vclient/runner/runner.hpp"
#include "vclient/logger/logger.hpp"
#include "vclient/error.hpp"
#include "vclient/init.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/processLog.hpp"
#include "vclient/strings.hpp"
#include "vclient/value.hpp"
