#include "handlers/cron.h"

#include <fmt/format.h>

#include "cron/next_fire.h"
#include "cron/schedules.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"
#include "util/json_writer.h"

namespace qel::ui {
namespace {

void time_or_null(JsonWriter& w, const std::optional<Timestamp>& t) {
  if (t)
    w.string(format_rfc3339(*t));
  else
    w.null();
}

void write_cron_view(JsonWriter& w, const cron::CronJobRow& row, Timestamp now) {
  w.begin_object();
  w.key("name").string(row.name);
  w.key("cron_expr").string(row.cron_expr);
  w.key("timezone").string(row.timezone);
  w.key("kind").string(row.kind);
  w.key("queue").string(row.queue);
  w.key("args").raw(row.args);
  w.key("priority").number(row.priority);
  w.key("max_attempts").number(row.max_attempts);
  w.key("tags").begin_array();
  for (const auto& tag : row.tags) w.string(tag);
  w.end_array();
  w.key("metadata").raw(row.metadata);
  w.key("missed_fire_policy").string(row.missed_fire_policy);
  w.key("last_enqueued_at");
  time_or_null(w, row.last_enqueued_at);
  w.key("created_at").string(format_rfc3339(row.created_at));
  w.key("updated_at").string(format_rfc3339(row.updated_at));
  w.key("paused_at");
  time_or_null(w, row.paused_at);
  w.key("paused_by");
  if (row.paused_by)
    w.string(*row.paused_by);
  else
    w.null();
  // Paused or not: a paused schedule shows when it would fire.
  w.key("next_fire_at");
  time_or_null(w, cron::cron_next_fire_at(row.cron_expr, row.timezone, now));
  w.end_object();
}

Response schedule_changed(const AppState& state, const ModelResult<std::uint64_t>& changed, const std::string& name) {
  if (!changed) return model_failure(changed.error());
  if (*changed == 0) return ApiError(ApiError::NotFound{fmt::format("cron schedule '{}' not found", name)}).into_response();
  state.caches->invalidate_all();
  return json_ok(R"({"ok":true})");
}

}  // namespace

Handler list_cron_jobs() {
  return blocking([](const AppState& state, const Call&) -> Response {
    return on_session(state, [](db::Executor& db) {
      auto rows = cron::list_cron_jobs(db);
      if (!rows) return model_failure(std::move(rows).error());
      std::string body;
      body.reserve(rows->size() * 448);  // a schedule with empty args is ~380 bytes
      JsonWriter w(body);
      w.begin_array();
      for (const auto& row : *rows) write_cron_view(w, row, now_utc());
      w.end_array();
      return json_ok(std::move(body));
    });
  });
}

Handler pause_cron_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    std::optional<std::string> paused_by;
    if (call.body) {
      auto read = read_paused_by_payload(*call.body, "struct PauseCronPayload");
      if (!read) return std::move(read).error();
      paused_by = std::move(read).value();
    }
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    const auto& name = call.params.at(0);
    return on_session(state, [&](db::Executor& db) {
      return schedule_changed(state, cron::pause_cron_job(db, name, paused_by), name);
    });
  });
}

Handler resume_cron_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    const auto& name = call.params.at(0);
    return on_session(state, [&](db::Executor& db) {
      return schedule_changed(state, cron::resume_cron_job(db, name), name);
    });
  });
}

Handler trigger_cron_job() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    if (auto refused = refuse_if_read_only(state)) return std::move(*refused);
    return on_session(state, [&](db::Executor& db) {
      auto job = cron::trigger_cron_job(db, call.params.at(0));
      if (!job) return model_failure(std::move(job).error());
      state.caches->invalidate_all();
      return json_ok(job->serialize_compact());
    });
  });
}

}  // namespace qel::ui
