#include "handlers/stats.h"

#include "admin/queues.h"
#include "admin/stats_reads.h"
#include "admin/timeseries.h"
#include "handlers/answers.h"

namespace qel::ui {
namespace {

Response names_answer(const ModelResult<std::vector<std::string>>& names) {
  if (!names) return ApiError(names.error()).into_response();
  return json_ok(dump_compact(Json(*names)));
}

// A load that threw is reported as the database layer reports a broken
// exchange.
ModelError thrown(const std::exception& e) {
  return ModelError::from_database_error(db::DbError::make(db::DbError::Kind::Protocol, e.what()));
}

using Deliver = std::function<void(ModelResult<std::string>)>;

}  // namespace

Handler cached(BodyCache DashboardCaches::*cache, std::function<ModelResult<std::string>(db::Pool&)> load) {
  return [cache, load = std::move(load)](const AppState& state, Call, Respond respond) {
    auto& c = (*state.caches).*cache;
    Response hit;
    if (c.with_fresh([&](const SharedBody& body) { hit = json_ok(*body); })) return respond(std::move(hit));
    auto answer = [respond](BodyCache::Outcome outcome) {
      if (!outcome) return respond(ApiError::from_shared(outcome.error()).into_response());
      respond(json_ok(**outcome));
    };
    c.get_or_load(answer, [&](std::function<void(BodyCache::Outcome)> finish) {
      Deliver deliver = [finish](ModelResult<std::string> body) {
        if (!body) return finish(Err{std::move(body).error()});
        finish(std::make_shared<const std::string>(std::move(body).value()));
      };
      // A load that no database thread takes up within the acquire timeout
      // fails then, as a borrow would, so that the cache can answer.
      const auto deadline = BlockingPool::Clock::now() + state.pool->options().acquire_timeout;
      auto expired = [deliver] {
        deliver(Err{ModelError::from_database_error(
            db::DbError::make(db::DbError::Kind::PoolTimeout, "timed out waiting for a database thread"))});
      };
      auto task = [state, load, deliver, deadline](BlockingPool::Clock::time_point) {
        db::RequestBudget budget(deadline, std::nullopt);
        try {
          deliver(load(*state.pool));
        } catch (const std::exception& e) {
          deliver(Err{thrown(e)});
        }
      };
      state.db_threads->submit(std::move(task), deadline, std::move(expired));
    });
  };
}

Handler get_stats() {
  return cached(&DashboardCaches::stats, [](db::Pool& pool) -> ModelResult<std::string> {
    QEL_TRY_ASSIGN(auto counts, admin::job_state_counts(pool));
    Json body = Json::object();
    for (const auto& [state, count] : counts) body[std::string(job_state::as_str(state))] = count;
    return dump_compact(body);
  });
}

Handler list_kind_names() {
  return blocking([](const AppState& state, const Call&) { return names_answer(admin::distinct_kinds(*state.pool)); });
}

Handler list_queue_names() {
  return blocking([](const AppState& state, const Call&) { return names_answer(admin::distinct_queues(*state.pool)); });
}

Handler get_timeseries() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    auto minutes = QueryReader(call.request.query()).integer32("minutes");
    if (!minutes) return std::move(minutes).error();
    auto buckets = admin::job_timeseries(*state.pool, minutes->value_or(60));
    if (!buckets) return model_failure(std::move(buckets).error());
    Json body = Json::array();
    for (const auto& b : *buckets) body.push_back(b.to_json());
    return json_ok(dump_compact(body));
  });
}

Handler get_capabilities() {
  return immediate([](const AppState& state, const Call& call) {
    Json body = Json::object();
    body["read_only"] = state.read_only;
    body["poll_interval_ms"] = state.poll_interval_ms;
    // Who asks, once principals exist (null for an anonymous caller).
    if (call.caller && call.caller->accounts) {
      const auto& p = call.caller->principal;
      body["principal"] = p ? Json(p->name) : Json(nullptr);
      body["role"] = p ? Json(auth::role_name(p->role)) : Json(nullptr);
    }
    return json_ok(dump_compact(body));
  });
}

}  // namespace qel::ui
