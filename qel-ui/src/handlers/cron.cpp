/*
 * Serves the cron schedule list and the three actions on a named schedule. The actions refuse a
 * read-only server before touching the database and drop the dashboard caches once a change has
 * succeeded. Pause and resume share schedule_changed, which turns the count of changed rows into
 * the answer, while trigger answers with the job it created.
 */
#include "handlers/cron.h"

#include <fmt/format.h>

#include "cron/schedules.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"
#include "util/json_writer.h"

namespace qel::ui {
namespace {

Response schedule_changed(const AppState& state, const ModelResult<std::uint64_t>& changed, const std::string& name) {
  if (!changed) return model_failure(changed.error());
  // Zero changed rows means that no schedule has this name, so the answer is 404 and the caches
  // stay.
  if (*changed == 0) return ApiError(ApiError::NotFound{fmt::format("cron schedule '{}' not found", name)}).into_response();
  state.caches->invalidate_all();
  return json_ok(R"({"ok":true})");
}

}  // namespace

Handler list_cron_jobs() {
  return blocking([](const AppState& state, const Call&) -> Response {
    auto rows = cron::list_cron_jobs(*state.pool);
    if (!rows) return model_failure(std::move(rows).error());
    std::string body;
    body.reserve(rows->size() * 448);  // a schedule with empty args is ~380 bytes
    JsonWriter w(body);
    w.begin_array();
    for (const auto& row : *rows) cron::write_cron_json(w, row, now_utc());
    w.end_array();
    return json_ok(std::move(body));
  });
}

Handler pause_cron_job() {
  return blocking([](const AppState& state, Call& call) -> Response {
    std::optional<std::string> paused_by;
    // The body is optional; without one the schedule is paused with no paused_by recorded.
    if (call.body) {
      auto read = read_paused_by_payload(*call.body, "struct PauseCronPayload");
      if (!read) return std::move(read).error();
      paused_by = std::move(read).value();
    }
    // Read-only is tested after the body, so a malformed body gets its own refusal even in that
    // mode.
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    const auto& name = call.params.at(0);
    return schedule_changed(state, cron::pause_cron_job(*state.pool, name, paused_by), name);
  });
}

Handler resume_cron_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    const auto& name = call.params.at(0);
    return schedule_changed(state, cron::resume_cron_job(*state.pool, name), name);
  });
}

Handler trigger_cron_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    auto job = cron::trigger_cron_job(*state.pool, call.params.at(0));
    if (!job) return model_failure(std::move(job).error());
    // The triggered job is new, so cached dashboard answers no longer match the database.
    state.caches->invalidate_all();
    return json_ok(job->serialize_compact());
  });
}

}  // namespace qel::ui
