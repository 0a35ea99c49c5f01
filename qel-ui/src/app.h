// The admin server's application: the admin API under "/api" with the
// callback endpoints, the embedded front end for everything else, and the
// same-origin guard in front of the state-changing routes.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "router.h"
#include "state.h"

namespace qel::ui {

// The 40 registrations of the admin API, paths under "/api".
std::vector<Route> admin_routes();

// Settles read-only mode (the probe runs unless `force_read_only`), builds
// the state and the router. The only failure is the probe's.
db::DbResult<Router> build_router(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds cache_ttl,
                                  std::optional<CallbackKey> callback_key, bool force_read_only);

}  // namespace qel::ui
