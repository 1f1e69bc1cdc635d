// Umbrella header: the library's shared names in one include.
#pragma once

#include "vclient/baseClass.hpp"
#include "vclient/error.hpp"
#include "vclient/init.hpp"
#include "vclient/jsonText.hpp"
#include "vclient/lib/backupOs.hpp"
#include "vclient/logger/logging.hpp"
#include "vclient/logger/rotatingFileHandler.hpp"
#include "vclient/net/connectionManager.hpp"
#include "vclient/net/tlsSettings.hpp"
#include "vclient/processLog.hpp"
#include "vclient/strings.hpp"
#include "vclient/value.hpp"
#include "vclient/version.hpp"
