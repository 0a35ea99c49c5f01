/*
 * Answers the dashboard's figures along three paths. A cached route goes through cached(), which
 * answers from a fresh entry at once and otherwise hands over to read_cached(), where the load is
 * queued for a database thread and its outcome comes back through the cache. Names, time series,
 * history and top errors are read from the database on each request, the last three after their
 * query has been checked. Capabilities are put together from the server's state and the caller,
 * with no database work.
 */
#include "handlers/stats.h"

#include <fmt/format.h>

#include "admin/job_history.h"
#include "admin/queues.h"
#include "admin/stats_reads.h"
#include "admin/timeseries.h"
#include "admin/top_errors.h"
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

// The optional `queue` and `kind` a figure is narrowed to.
Result<void, Response> read_scope(const QueryReader& query, std::optional<std::string>& queue,
                                  std::optional<std::string>& kind) {
  QEL_TRY_ASSIGN(queue, query.text("queue"));
  QEL_TRY_ASSIGN(kind, query.text("kind"));
  return {};
}

}  // namespace

// Calls done before returning when the entry is fresh, otherwise with the outcome of a load, which
// may be a failure or a timeout. Since done can run after this function has returned, it must own
// whatever it uses.
void read_cached(const AppState& state, BodyCache DashboardCaches::*cache, const CachedLoad& load,
                 std::function<void(BodyCache::Outcome)> done) {
  auto& c = (*state.caches).*cache;
  SharedRead hit;
  // Only the shared pointer is copied inside the callback; done runs after with_fresh has
  // returned, so its work does not happen while the entry is being held.
  if (c.with_fresh([&](const SharedRead& entry) { hit = entry; })) return done(std::move(hit));
  c.get_or_load(std::move(done), [&](std::function<void(BodyCache::Outcome)> finish) {
    // Wraps a successful read in a shared, constant entry, so that its readers can hold the same
    // body and figures without copying them.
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
    // State and load are captured by value because the task can run after read_cached has
    // returned. The budget takes the deadline set before queueing, so time spent waiting for a
    // thread counts: with a timeout of 5 seconds and a wait of 3, it has 2 left.
    auto task = [state, load, deliver, deadline](BlockingPool::Clock::time_point) {
      db::RequestBudget budget(deadline, std::nullopt);
      try {
        deliver(load(*state.pool));
      } catch (const std::exception& e) {
        // A load that throws must still deliver an outcome, or finish would not be called and the
        // requests waiting for this load would get no answer.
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
    // read_cached looks at the cache once more, so an entry that another request has filled since
    // the check above is served without a new load.
    read_cached(state, cache, load, [respond](BodyCache::Outcome outcome) {
      if (!outcome) return respond(ApiError::from_shared(outcome.error()).into_response());
      // The body is copied, not moved, because the entry is constant and shared with other
      // readers.
      respond(json_ok((*outcome)->body));
    });
  };
}

// Builds one object with the state names as keys, such as {"running":3,"failed":1}, and takes the
// figures for /metrics from the same counts.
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
    const QueryReader query(call.request.query());
    auto minutes = query.integer32("minutes");
    if (!minutes) return std::move(minutes).error();
    // The rollups keep a week of minutes; a longer window would promise
    // figures they no longer hold and read past what a chart can show.
    if (minutes->value_or(60) > admin::kTimeseriesMaxMinutes)
      return query.refuse(fmt::format("minutes: at most {} (7 days)", admin::kTimeseriesMaxMinutes));
    // Without the parameter the window is 60 minutes, the same default that the limit check above
    // uses.
    auto buckets = admin::job_timeseries(*state.pool, minutes->value_or(60));
    if (!buckets) return model_failure(std::move(buckets).error());
    Json body = Json::array();
    for (const auto& b : *buckets) body.push_back(b.to_json());
    return json_ok(dump_compact(body));
  });
}

Handler get_history() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    const QueryReader query(call.request.query());
    auto range_text = query.text("range");
    if (!range_text) return std::move(range_text).error();
    admin::HistoryQuery history;
    // Without a range, the default of HistoryQuery stands. A text that parse_history_range does
    // not know is refused, not replaced by that default.
    if (*range_text) {
      const auto range = admin::parse_history_range(**range_text);
      if (!range) {
        return query.refuse(
            fmt::format("range: unknown variant `{}`, expected one of `1h`, `24h`, `7d`", **range_text));
      }
      history.range = *range;
    }
    // Read after the range, so a bad range is reported before a bad queue or kind, and in both
    // cases before any database work.
    if (auto scope = read_scope(query, history.queue, history.kind); !scope) return std::move(scope).error();
    auto answer = admin::job_history(*state.pool, history);
    if (!answer) return model_failure(std::move(answer).error());
    return json_ok(dump_compact(answer->to_json()));
  });
}

Handler get_top_errors() {
  return blocking([](const AppState& state, const Call& call) -> Response {
    const QueryReader query(call.request.query());
    auto since = query.text("since");
    if (!since) return std::move(since).error();
    // The window starts one hour before the request unless since is given: asked at 12:00 UTC, it
    // starts at 11:00 UTC.
    admin::TopErrorsQuery top{.since = now_utc() - std::chrono::hours(1), .queue = {}, .kind = {}};
    if (*since) {
      auto at = parse_rfc3339(**since);
      if (!at) return query.refuse("since: " + at.error());
      top.since = *at;
    }
    if (auto scope = read_scope(query, top.queue, top.kind); !scope) return std::move(scope).error();
    auto answer = admin::top_errors(*state.pool, top);
    if (!answer) return model_failure(std::move(answer).error());
    return json_ok(dump_compact(answer->to_json()));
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
      // The two members tell a client three cases apart: both absent when there are no accounts,
      // both null when accounts exist but the caller has no principal, and both filled for a known
      // principal.
      body["principal"] = p ? Json(p->name) : Json(nullptr);
      body["role"] = p ? Json(auth::role_name(p->role)) : Json(nullptr);
    }
    return json_ok(dump_compact(body));
  });
}

}  // namespace qel::ui
