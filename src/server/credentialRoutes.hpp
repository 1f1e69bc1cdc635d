// The front end's credentials and the fixed routes of the local web service:
// "/authenticate", PUT and DELETE "/credentials", "/css_info" and "/version".
// The credentials live in the global section's `security` record (user name, salt and a slow
// salted hash of the password, see credentials.hpp). Handlers keep no state between requests.
#pragma once

#include "server/requestConfig.hpp"
#include "server/router.hpp"

namespace vclient::server {

// Registers the routes on `router`; they read `settings`, which must outlive it.
void add_credential_routes(Router& router, const RouteSettings& settings);

}  // namespace vclient::server
