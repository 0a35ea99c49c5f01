/*
 * Assembles the admin server's router from its route tables and settings. admin_routes builds the
 * API table and then assigns access by method and path; build_router settles read-only mode,
 * creates the shared state, adds the monitoring routes and hands everything to the Router. The
 * order matters: the read-only answer is needed to create the state, and the state must be
 * complete before it is moved into the Router.
 */
#include "app.h"

#include <fmt/format.h>

#include "callback_router.h"
#include "handlers/auth.h"
#include "handlers/callbacks.h"
#include "handlers/batch_ops.h"
#include "handlers/cron.h"
#include "handlers/dlq.h"
#include "handlers/jobs.h"
#include "handlers/kinds.h"
#include "handlers/monitoring.h"
#include "handlers/queues.h"
#include "handlers/queue_runtime.h"
#include "handlers/runtime.h"
#include "handlers/stats.h"

namespace qel::ui {
namespace {

// Prefixes the path with "/api", so "/jobs" is registered as "/api/jobs". The access level is left
// unset here and is filled in by the loop in admin_routes, which compares against the prefixed
// pattern.
Route route(const char* method, const char* path, Handler handler, BodyKind body = BodyKind::None) {
  return Route{method, std::string("/api") + path, body, std::move(handler), false, std::nullopt};
}

}  // namespace

std::vector<Route> admin_routes() {
  using B = BodyKind;
  // An entry that names no body kind gets BodyKind::None.
  std::vector<Route> routes{
      route("GET", "/jobs", list_jobs()),
      route("GET", "/jobs/{id}", get_job()),
      route("POST", "/jobs/{id}/retry", retry_job()),
      route("POST", "/jobs/{id}/cancel", cancel_job()),
      route("POST", "/jobs/bulk-retry", bulk(bulk_retry_jobs()), B::Json),
      route("POST", "/jobs/bulk-cancel", bulk(bulk_cancel_jobs()), B::Json),
      route("GET", "/batch-ops", list_batch_operations()),
      route("POST", "/batch-ops", bulk(create_batch_operation()), B::Json),
      route("POST", "/batch-ops/preview", bulk(preview_batch_operation()), B::Json),
      route("GET", "/batch-ops/{id}", get_batch_operation()),
      route("PATCH", "/batch-ops/{id}", patch_batch_operation(), B::Json),
      route("GET", "/queues", list_queues()),
      route("GET", "/queues/runtime", list_queue_runtime()),
      route("GET", "/queues/{queue}", get_queue()),
      route("POST", "/queues/{queue}/pause", pause_queue(), B::Json),
      route("POST", "/queues/{queue}/resume", resume_queue()),
      route("POST", "/queues/{queue}/drain", bulk(drain_queue())),
      route("GET", "/kinds", list_kinds()),
      route("GET", "/cron", list_cron_jobs()),
      route("POST", "/cron/{name}/trigger", trigger_cron_job()),
      route("POST", "/cron/{name}/pause", pause_cron_job(), B::OptionalJson),
      route("POST", "/cron/{name}/resume", resume_cron_job()),
      route("GET", "/stats", get_stats()),
      route("GET", "/stats/timeseries", get_timeseries()),
      route("GET", "/stats/history", get_history()),
      route("GET", "/stats/top-errors", get_top_errors()),
      route("GET", "/stats/kinds", list_kind_names()),
      route("GET", "/stats/queues", list_queue_names()),
      route("GET", "/capabilities", get_capabilities()),
      route("GET", "/dlq", list_dlq()),
      route("GET", "/dlq/depth", get_dlq_depth()),
      route("GET", "/dlq/{id}", get_dlq_entry()),
      route("DELETE", "/dlq/{id}", delete_dlq_entry()),
      route("POST", "/dlq/{id}/retry", retry_dlq_entry(), B::OptionalJson),
      route("POST", "/dlq/bulk-retry", bulk(bulk_retry_dlq()), B::Json),
      route("POST", "/dlq/bulk-purge", bulk(bulk_purge_dlq()), B::Json),
      route("POST", "/dlq/bulk-move", bulk(bulk_move_to_dlq()), B::Json),
      route("GET", "/runtime", get_runtime_overview()),
      route("GET", "/storage", get_storage_status()),
      route("GET", "/audit", list_audit()),
      route("POST", "/auth/login", login(), B::Json),
      route("POST", "/auth/logout", logout()),
      route("GET", "/auth/session", get_session()),
  };
  // Once principals exist, reads need a principal and every other method
  // an operator; the capabilities answer only learns who asks.
  for (auto& r : routes) {
    // The rules run from general to specific and later ones overwrite earlier ones. A new GET
    // route is thus readable by any principal and any other method needs an operator, even one
    // that only counts, such as the batch preview.
    r.access = r.method == "GET" ? Access::Viewer : Access::Operator;
    // Sign-in and sign-out answer anyone, read-only or not.
    if (r.pattern == "/api/capabilities" || r.pattern.starts_with("/api/auth/")) r.access = Access::Open;
    // As a GET this route was given Viewer above; the audit trail is raised to Operator, so this
    // line has to follow the method rule.
    if (r.pattern == "/api/audit") r.access = Access::Operator;
  }
  // Appended after the loop, so the callback routes keep the access they were built with and the
  // method rule does not touch them.
  for (auto& r : callback_routes("/api/callbacks")) routes.push_back(std::move(r));
  return routes;
}

db::DbResult<Router> build_router(std::shared_ptr<db::Pool> pool, AdminSettings settings) {
  // Starts as true so that a forced read-only server skips the probe altogether. Otherwise the
  // probe overwrites it, and a failed probe returns its error before any state is built.
  bool read_only = true;
  if (!settings.force_read_only) {
    QEL_TRY_ASSIGN(read_only, probe_read_only(*pool));
  }
  auto state = AppState::create(std::move(pool), read_only, settings.cache_ttl, settings.callback_key, false);
  state.bulk_statement_timeout = settings.bulk_statement_timeout;
  if (settings.access) {
    auto access = std::make_shared<AccessControl>(std::move(*settings.access));
    // The pool was moved into the state above, so it is reached through state.pool from here on;
    // it may be null, in which case there is nothing to watch.
    if (state.pool) access->watch_accounts(state.pool->url());
    state.access = std::move(access);
  }
  RouterOptions options;
  options.frontend_fallback = true;
  options.answer_options = true;
  // Makes the router apply the same-origin check to the state-changing routes.
  options.same_origin_guard = true;

  auto routes = admin_routes();
  for (auto& r : monitoring_routes(true)) {
    // Once principals exist, the metrics need at least a viewer. The other monitoring routes keep
    // the access they came with.
    if (r.pattern == "/metrics") r.access = Access::Viewer;
    routes.push_back(std::move(r));
  }
  // State, routes and host policy are moved into the router, so none of them may be used after
  // this point. The exempt patterns are passed along with the host policy.
  return Router(std::move(state), std::move(routes), options,
                HostGuard{std::move(settings.hosts), host_exempt_patterns()});
}

}  // namespace qel::ui
