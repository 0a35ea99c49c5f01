#include "handlers/stats.h"

#include "admin/queues.h"
#include "admin/stats_reads.h"
#include "admin/timeseries.h"
#include "handlers/answers.h"
#include "handlers/figures.h"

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

using Deliver = std::function<void(ModelResult<CachedRead>)>;

}  // namespace

void read_cached(const AppState& state, BodyCache DashboardCaches::*cache, const CachedLoad& load,
                 std::function<void(BodyCache::Outcome)> done) {
  auto& c = (*state.caches).*cache;
  SharedRead hit;
  if (c.with_fresh([&](const SharedRead& entry) { hit = entry; })) return done(std::move(hit));
  c.get_or_load(std::move(done), [&](std::function<void(BodyCache::Outcome)> finish) {
    Deliver deliver = [finish](ModelResult<CachedRead> read) {
      if (!read) return finish(Err{std::move(read).error()});
      finish(std::make_shared<const CachedRead>(std::move(read).value()));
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
}

Handler cached(BodyCache DashboardCaches::*cache, CachedLoad load) {
  return [cache, load = std::move(load)](const AppState& state, Call, Respond respond) {
    // A hit copies the body under the cache's lock and leaves the entry's
    // shared count alone, which every thread would otherwise touch.
    Response hit;
    const auto& c = (*state.caches).*cache;
    if (c.with_fresh([&](const SharedRead& entry) { hit = json_ok(entry->body); })) return respond(std::move(hit));
    read_cached(state, cache, load, [respond](BodyCache::Outcome outcome) {
      if (!outcome) return respond(ApiError::from_shared(outcome.error()).into_response());
      respond(json_ok((*outcome)->body));
    });
  };
}

ModelResult<CachedRead> load_job_counts(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto counts, admin::job_state_counts(pool));
  Json body = Json::object();
  for (const auto& [state, count] : counts) body[std::string(job_state::as_str(state))] = count;
  return CachedRead{dump_compact(body), figures::job_counts(counts)};
}

Handler get_stats() { return cached(&DashboardCaches::stats, load_job_counts); }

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
