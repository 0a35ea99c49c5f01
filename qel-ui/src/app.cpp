#include "app.h"

#include <fmt/format.h>

#include "callback_router.h"
#include "handlers/answers.h"
#include "handlers/callbacks.h"
#include "handlers/batch_ops.h"
#include "handlers/cron.h"
#include "handlers/dlq.h"
#include "handlers/queue_runtime.h"
#include "handlers/request_shapes.h"
#include "handlers/runtime.h"
#include "handlers/stats.h"

namespace qel::ui {
namespace {

// What a route reads before its handler runs: its path parameters, query
// and body. A refusal, or nothing when the request fits.
using Reader = std::function<std::optional<Response>(const Call&)>;

template <class F>
Reader refusal_of(F read) {
  return [read](const Call& call) -> std::optional<Response> {
    auto r = read(call);
    if (!r) return std::move(r).error();
    return std::nullopt;
  };
}

Reader job_id() { return refusal_of(path_i64); }

// A route whose handler this build does not have yet. It keeps every rule
// that does not depend on the handler (reading the path, query and body,
// the read-only refusal of state-changing methods) and then says plainly
// that it did nothing.
Handler not_built(Reader read = {}) {
  return immediate([read](const AppState& state, const Call& call) -> Response {
    if (read) {
      if (auto refused = read(call)) return std::move(*refused);
    }
    if (call.request.method != "GET" && call.request.method != "HEAD" && state.read_only) {
      return ApiError(ApiError::ReadOnly{}).into_response();
    }
    return ApiError(ApiError::NotImplemented{"not implemented in this build"}).into_response();
  });
}

Reader bulk_ids() { return refusal_of([](const Call& c) { return read_bulk_ids_payload(*c.body); }); }

Route route(const char* method, const char* path, Handler handler, BodyKind body = BodyKind::None) {
  return Route{method, std::string("/api") + path, body, std::move(handler), false};
}

}  // namespace

std::vector<Route> admin_routes() {
  using B = BodyKind;
  std::vector<Route> routes{
      route("GET", "/jobs", not_built(refusal_of([](const Call& c) { return read_list_jobs_query(c.request.query()); }))),
      route("GET", "/jobs/{id}", not_built(job_id())),
      route("POST", "/jobs/{id}/retry", not_built(job_id())),
      route("POST", "/jobs/{id}/cancel", not_built(job_id())),
      route("POST", "/jobs/bulk-retry", not_built(bulk_ids()), B::Json),
      route("POST", "/jobs/bulk-cancel", not_built(bulk_ids()), B::Json),
      route("GET", "/batch-ops", list_batch_operations()),
      route("POST", "/batch-ops", create_batch_operation(), B::Json),
      route("POST", "/batch-ops/preview", preview_batch_operation(), B::Json),
      route("GET", "/batch-ops/{id}", get_batch_operation()),
      route("PATCH", "/batch-ops/{id}", patch_batch_operation(), B::Json),
      route("GET", "/queues", not_built()),
      route("GET", "/queues/runtime", list_queue_runtime()),
      route("GET", "/queues/{queue}", not_built()),
      route("POST", "/queues/{queue}/pause", not_built(), B::OptionalJson),
      route("POST", "/queues/{queue}/resume", not_built()),
      route("POST", "/queues/{queue}/drain", not_built()),
      route("GET", "/kinds", not_built()),
      route("GET", "/cron", list_cron_jobs()),
      route("POST", "/cron/{name}/trigger", trigger_cron_job()),
      route("POST", "/cron/{name}/pause", pause_cron_job(), B::OptionalJson),
      route("POST", "/cron/{name}/resume", resume_cron_job()),
      route("GET", "/stats", get_stats()),
      route("GET", "/stats/timeseries", not_built()),
      route("GET", "/stats/kinds", list_kind_names()),
      route("GET", "/stats/queues", list_queue_names()),
      route("GET", "/capabilities", get_capabilities()),
      route("GET", "/dlq", list_dlq()),
      route("GET", "/dlq/depth", get_dlq_depth()),
      route("GET", "/dlq/{id}", get_dlq_entry()),
      route("DELETE", "/dlq/{id}", delete_dlq_entry()),
      route("POST", "/dlq/{id}/retry", retry_dlq_entry(), B::OptionalJson),
      route("POST", "/dlq/bulk-retry", bulk_retry_dlq(), B::Json),
      route("POST", "/dlq/bulk-purge", bulk_purge_dlq(), B::Json),
      route("POST", "/dlq/bulk-move", bulk_move_to_dlq(), B::Json),
      route("GET", "/runtime", get_runtime_overview()),
      route("GET", "/storage", get_storage_status()),
  };
  for (auto& r : callback_routes("/api/callbacks")) routes.push_back(std::move(r));
  return routes;
}

db::DbResult<Router> build_router(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds cache_ttl,
                                  std::optional<CallbackKey> callback_key, bool force_read_only) {
  bool read_only = true;
  if (!force_read_only) {
    QEL_TRY_ASSIGN(read_only, probe_read_only(*pool));
  }
  auto state = AppState::create(std::move(pool), read_only, cache_ttl, callback_key, false);
  RouterOptions options;
  options.frontend_fallback = true;
  options.answer_options = true;
  options.same_origin_guard = true;
  return Router(std::move(state), admin_routes(), options);
}

}  // namespace qel::ui
