/*
 * Serves the queue list through the dashboard cache and reads a single queue straight from the
 * database, while pause, resume and drain act on the queue named in the path. The three actions
 * refuse on a read-only server before they touch the database, then run through queue_action,
 * which drops the dashboard caches once the action has succeeded, so that later cached reads load
 * the new state.
 */
#include "handlers/queues.h"

#include <fmt/format.h>

#include "admin/queues.h"
#include "handlers/answers.h"
#include "handlers/figures.h"
#include "handlers/request_shapes.h"
#include "handlers/stats.h"

namespace qel::ui {

// One read feeds both the body and the figures, so the dashboard and /metrics report the same
// state of the queues.
ModelResult<CachedRead> load_queue_overviews(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto overviews, admin::queue_overviews(pool));
  Json body = Json::array();
  for (const auto& o : overviews) body.push_back(o.to_json());
  return CachedRead{dump_compact(body), figures::queues(overviews)};
}

namespace {

// An action on the queue named by the path: its answer after success, with
// the caches invalidated; on failure the caches stay.
template <class Action>
Response queue_action(const AppState& state, Action&& action) {
  auto answer = action(*state.pool);
  if (!answer) return model_failure(std::move(answer).error());
  // Must follow the action: dropped any earlier, a cache could be filled again with the state from
  // before the change and keep serving it.
  state.caches->invalidate_all();
  return json_ok(std::move(answer).value());
}

const std::string kOk = R"({"ok":true})";

}  // namespace

Handler list_queues() { return cached(&DashboardCaches::queue_overviews, load_queue_overviews); }

Handler get_queue() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    const auto& name = call.params.at(0);
    // Always fresh: the whole overview, not the cached list.
    auto overviews = admin::queue_overviews(*state.pool);
    if (!overviews) return model_failure(std::move(overviews).error());
    for (const auto& o : *overviews) {
      // The name must match exactly, and the first match ends the search.
      if (o.queue == name) return json_ok(dump_compact(o.to_json()));
    }
    return ApiError(ApiError::NotFound{fmt::format("queue '{}' not found", name)}).into_response();
  });
}

Handler pause_queue() {
  return blocking([](const AppState& state, Call& call) -> Response {
    // The body is read before the read-only check, so a malformed pause is refused for its shape
    // even on a read-only server. An absent name is no error: the pause goes ahead with an empty
    // paused_by.
    auto paused_by = read_paused_by_payload(*call.body, "struct PausePayload");
    if (!paused_by) return std::move(paused_by).error();
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    return queue_action(state, [&](db::Pool& pool) -> ModelResult<std::string> {
      QEL_TRY(admin::pause_queue(pool, call.params.at(0), *paused_by));
      return kOk;
    });
  });
}

Handler resume_queue() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    return queue_action(state, [&](db::Pool& pool) -> ModelResult<std::string> {
      QEL_TRY(admin::resume_queue(pool, call.params.at(0)));
      return kOk;
    });
  });
}

Handler drain_queue() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    return queue_action(state, [&](db::Pool& pool) -> ModelResult<std::string> {
      QEL_TRY_ASSIGN(auto drained, admin::drain_queue(pool, call.params.at(0)));
      Json body = Json::object();
      body["drained"] = drained;
      return dump_compact(body);
    });
  });
}

}  // namespace qel::ui
