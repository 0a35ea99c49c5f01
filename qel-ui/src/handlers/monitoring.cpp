#include "handlers/monitoring.h"

#include <mutex>

#include "db/readiness.h"
#include "handlers/answers.h"
#include "handlers/dlq.h"
#include "handlers/queues.h"
#include "handlers/runtime.h"
#include "handlers/stats.h"
#include "metrics/prometheus.h"
#include "util/log.h"

namespace qel::ui {
namespace {

using metrics::Labels;
using metrics::TextFormat;

Response not_ready(const std::string& reason) {
  return json_error(503, std::string(kDatabaseUnavailable) + ": " + reason);
}

// One dashboard read behind the metrics: the cache its route answers from,
// and the load that fills it.
struct Read {
  const char* name;
  BodyCache DashboardCaches::*cache;
  CachedLoad load;
};

// What a read came to: the status its route would answer, and the entry
// when that is 200.
struct Answered {
  unsigned status = 0;
  SharedRead entry;
};

void write_pool(TextFormat& out, const AppState& state) {
  if (!state.pool) return;
  const auto usage = state.pool->usage();
  out.family("qel_db_pool_connections", "gauge", "Database sessions of the server's pool, borrowed (in_use) or idle");
  out.sample("qel_db_pool_connections", {{"state", "in_use"}}, static_cast<double>(usage.in_use));
  out.sample("qel_db_pool_connections", {{"state", "idle"}}, static_cast<double>(usage.idle));
  out.family("qel_db_pool_waiting", "gauge", "Requests waiting for a database session");
  out.sample("qel_db_pool_waiting", {}, static_cast<double>(usage.waiting));
  out.family("qel_db_pool_max_connections", "gauge", "The pool's largest number of sessions");
  out.sample("qel_db_pool_max_connections", {}, static_cast<double>(state.pool->options().max_connections));
}

std::string render(const AppState& state, const std::vector<Read>& reads, const std::vector<Answered>& answered) {
  std::string text;
  for (const auto& a : answered) {
    if (a.entry) text += a.entry->figures;
  }
  TextFormat out(text);
  // A read refused for what the database holds (the dead-letter queue
  // under the canonical engine) is absent, not down.
  if (!reads.empty()) {
    out.family("qel_dashboard_read_up", "gauge",
               "Whether each dashboard read behind these metrics answered (1) or failed (0)");
    for (size_t i = 0; i < reads.size(); ++i) {
      if (answered[i].status == 200 || answered[i].status >= 500) {
        out.sample("qel_dashboard_read_up", {{"read", reads[i].name}}, answered[i].entry ? 1 : 0);
      }
    }
  }
  write_pool(out, state);
  if (state.registry) state.registry->write(out);
  return text;
}

// Runs every read at once; `done` gets what they came to, in their order,
// once the last has answered.
void gather(const AppState& state, const std::vector<Read>& reads, std::function<void(std::vector<Answered>)> done) {
  struct Gathered {
    std::mutex mu;
    std::vector<Answered> answered;  // guarded by mu
    size_t left;                     // guarded by mu
    std::function<void(std::vector<Answered>)> done;
  };
  if (reads.empty()) return done({});
  auto g = std::make_shared<Gathered>();
  g->answered.resize(reads.size());
  g->left = reads.size();
  g->done = std::move(done);
  for (size_t i = 0; i < reads.size(); ++i) {
    read_cached(state, reads[i].cache, reads[i].load, [g, i](BodyCache::Outcome outcome) {
      Answered a;
      if (outcome) {
        a = {200, std::move(outcome).value()};
      } else {
        a.status = ApiError::from_shared(outcome.error()).into_response().status;
      }
      std::unique_lock lock(g->mu);
      g->answered[i] = std::move(a);
      if (--g->left != 0) return;
      auto all = std::move(g->answered);
      lock.unlock();
      g->done(std::move(all));
    });
  }
}

Response metrics_answer(std::string text) {
  Response r{200, {}, std::move(text)};
  r.set_header("content-type", "text/plain; version=0.0.4; charset=utf-8");
  return r;
}

}  // namespace

Handler get_health() {
  return immediate([](const AppState&, const Call&) { return json_ok(R"({"status":"ok"})"); });
}

Handler get_readiness() {
  return [](const AppState& state, Call, Respond respond) {
    if (!state.pool) return respond(not_ready("no database pool"));
    const auto deadline = BlockingPool::Clock::now() + kReadyWithin;
    // A probe that waits for a busy server's threads says the server is not
    // ready as surely as a database that does not answer.
    auto expired = [respond] { respond(not_ready("no database thread free within 1s")); };
    auto task = [state, respond, deadline](BlockingPool::Clock::time_point) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BlockingPool::Clock::now());
      auto ready = db::check_ready(*state.pool, std::max(left, std::chrono::milliseconds(1)));
      if (!ready) return respond(not_ready(ready.error().display()));
      respond(json_ok(R"({"status":"ready"})"));
    };
    state.db_threads->submit(std::move(task), deadline, std::move(expired));
  };
}

Handler get_metrics(bool dashboard_reads) {
  std::vector<Read> reads;
  if (dashboard_reads) {
    reads = {{"stats", &DashboardCaches::stats, load_job_counts},
             {"queues", &DashboardCaches::queue_overviews, load_queue_overviews},
             {"dlq_depth", &DashboardCaches::dlq_depth, load_dlq_depth},
             {"runtime", &DashboardCaches::runtime_overview, load_runtime_overview},
             {"storage", &DashboardCaches::storage_status, load_storage_status}};
  }
  return [reads = std::move(reads)](const AppState& state, Call, Respond respond) {
    gather(state, reads, [state, reads, respond](std::vector<Answered> answered) {
      try {
        respond(metrics_answer(render(state, reads, answered)));
      } catch (const std::exception& e) {
        log::target("qel_ui::error")->error("internal error error={}", e.what());
        respond(json_error(500, "internal server error"));
      }
    });
  };
}

std::vector<Route> monitoring_routes(bool dashboard_reads) {
  return {Route{"GET", "/healthz", BodyKind::None, get_health(), false, std::nullopt},
          Route{"GET", "/readyz", BodyKind::None, get_readiness(), false, std::nullopt},
          Route{"GET", "/metrics", BodyKind::None, get_metrics(dashboard_reads), false, std::nullopt}};
}

std::vector<std::string> host_exempt_patterns() { return {"/healthz", "/readyz"}; }

}  // namespace qel::ui
