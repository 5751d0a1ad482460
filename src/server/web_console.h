// The web console listener: the settings pages and every page-facing endpoint except the
// video-bridge routes. StartWeb is its worker; SetUpWeb is the set-up it runs
// before listening, exposed so a test can serve the same router on a port of its own.
//
//   std::unique_ptr<http::Router> r = server::NewListenerRouter();
//   util::Status st = server::SetUpWeb(*r);   // templates, routes
//   if (st.ok()) st = r->Run("127.0.0.1", port);
#pragma once

#include "http/router.h"
#include "util/error.h"

namespace server {

// Loads the templates from <installation root>/web/html/* into a router made by NewListenerRouter
// and registers the route table. Fails when the templates cannot be loaded (no file, or one that
// does not parse); the router then has no routes.
[[nodiscard]] util::Status SetUpWeb(http::Router& r);

// The web console listener's worker; returns when its set-up or listening fails.
void StartWeb();

}  // namespace server
