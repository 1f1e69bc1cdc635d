// The server connection in one include: the transfer client, its responses and errors, the
// retry policy and the server API.
#pragma once

#include "vclient/net/connectionManager.hpp"
#include "vclient/net/vResponse.hpp"
#include "vclient/net/vserverApi.hpp"
