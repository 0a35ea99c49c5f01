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

// The 41 registrations of the admin API, paths under "/api". The bulk
// actions, whose statements may run long on a large table, are marked
// with bulk(): job bulk-retry and bulk-cancel, the dead-letter bulk-retry,
// bulk-purge and bulk-move, a queue's drain, and a batch operation's create
// and preview (which count or change every job a filter matches).
std::vector<Route> admin_routes();

struct AdminSettings {
  std::chrono::milliseconds cache_ttl{5000};
  std::optional<CallbackKey> callback_key;
  // Read-only whatever the database allows; else the probe decides.
  bool force_read_only = false;
  // The Host names answered.
  HostPolicy hosts = HostPolicy::any();
  // The statement timeout of the bulk actions; none: the sessions' default.
  std::optional<std::chrono::milliseconds> bulk_statement_timeout;
  // Sign-in and guarded routes; none: every route open, as on a server
  // built for tests of the plain handlers.
  std::optional<AccessSettings> access;
};

// Settles read-only mode (the probe runs unless `force_read_only`), builds
// the state and the router. The only failure is the probe's.
db::DbResult<Router> build_router(std::shared_ptr<db::Pool> pool, AdminSettings settings);

}  // namespace qel::ui
