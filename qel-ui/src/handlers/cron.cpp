#include "handlers/cron.h"

#include <fmt/format.h>

#include "cron/next_fire.h"
#include "cron/schedules.h"
#include "handlers/answers.h"
#include "handlers/request_shapes.h"

namespace qel::ui {
namespace {

Json time_or_null(const std::optional<Timestamp>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); }

constexpr std::size_t kCronViewMembers = 17;

Json cron_view(const cron::CronJobRow& row, Timestamp now) {
  Json o = Json::object();
  // Members have const keys, so a growing object copies every one of them.
  o.get_ref<Json::object_t&>().reserve(kCronViewMembers);
  o["name"] = row.name;
  o["cron_expr"] = row.cron_expr;
  o["timezone"] = row.timezone;
  o["kind"] = row.kind;
  o["queue"] = row.queue;
  o["args"] = embed(row.args);
  o["priority"] = row.priority;
  o["max_attempts"] = row.max_attempts;
  o["tags"] = row.tags;
  o["metadata"] = embed(row.metadata);
  o["missed_fire_policy"] = row.missed_fire_policy;
  o["last_enqueued_at"] = time_or_null(row.last_enqueued_at);
  o["created_at"] = format_rfc3339(row.created_at);
  o["updated_at"] = format_rfc3339(row.updated_at);
  o["paused_at"] = time_or_null(row.paused_at);
  o["paused_by"] = row.paused_by ? Json(*row.paused_by) : Json(nullptr);
  // Paused or not: a paused schedule shows when it would fire.
  o["next_fire_at"] = time_or_null(cron::cron_next_fire_at(row.cron_expr, row.timezone, now));
  return o;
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
      Json body = Json::array();
      body.get_ref<Json::array_t&>().reserve(rows->size());
      for (const auto& row : *rows) body.push_back(cron_view(row, now_utc()));
      return json_ok(dump_compact(body));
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
