/*
 * Answers liveness, readiness and metrics requests. Metrics are built from the dashboard's own
 * handlers: get_metrics prepares the list of reads, gather calls them all and collects status and
 * parsed body, and render passes each body to the writer of the same name. Pool usage and the
 * registry's own metrics follow. Readiness runs a database check on the database threads under a
 * single deadline that covers both waiting and checking. Liveness looks at no state at all.
 */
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

// 503 tells a load balancer to hold traffic back for now; the reason follows the fixed text for
// whoever reads the answer.
Response not_ready(const std::string& reason) {
  return json_error(503, std::string(kDatabaseUnavailable) + ": " + reason);
}

// One dashboard read as its route answers it.
struct Read {
  // Ties a read to its writer in render and is the value of its `read` label.
  const char* name;
  Handler handler;
  std::optional<Json> body;  // the parsed answer of a 200
  // Stays 0 until the read has answered.
  unsigned status = 0;
};

// The number at `key`, or 0 when the member is absent or not a number.
double number_at(const Json& object, const char* key) {
  // On a value that is not an object, find gives end(), so a body of the wrong shape yields 0 and
  // does not throw.
  auto it = object.find(key);
  if (it == object.end() || !it->is_number()) return 0;
  return it->get<double>();
}

// A missing member, or one that is not a boolean, counts as false.
bool flag_at(const Json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_boolean() && it->get<bool>();
}

void write_stats(TextFormat& out, const Json& stats) {
  // Leaves before the family is opened, so an unexpected body adds no text.
  if (!stats.is_object()) return;
  out.family("qel_jobs_all_queues", "gauge", "Jobs in each state over all queues");
  for (const auto& [state, count] : stats.items()) {
    if (count.is_number()) out.sample("qel_jobs_all_queues", {{"state", state}}, count.get<double>());
  }
}

// The states a queue's overview counts.
constexpr const char* kQueueStates[] = {"scheduled", "available", "retryable", "running", "failed", "waiting_external"};

void write_queues(TextFormat& out, const Json& queues) {
  if (!queues.is_array()) return;
  // Walks the queues once for each family, because the samples of a metric must stand together.
  // Entries without a text `queue` are skipped, as they would have no label to go by.
  auto each = [&](auto&& write) {
    for (const auto& q : queues) {
      if (q.is_object() && q.contains("queue") && q["queue"].is_string()) write(q["queue"].get<std::string>(), q);
    }
  };
  out.family("qel_jobs", "gauge", "Jobs by queue and state");
  each([&](const std::string& queue, const Json& q) {
    for (const char* state : kQueueStates) {
      out.sample("qel_jobs", {{"queue", queue}, {"state", state}}, number_at(q, state));
    }
  });
  out.family("qel_queue_oldest_available_age_seconds", "gauge",
             "Age of each queue's oldest available job; absent when none is available");
  each([&](const std::string& queue, const Json& q) {
    auto lag = q.find("lag_seconds");
    // A null lag means that no age is known; number_at would turn it into 0 and report a job that
    // has just become available, so the sample is left out.
    if (lag != q.end() && lag->is_number()) {
      out.sample("qel_queue_oldest_available_age_seconds", {{"queue", queue}}, lag->get<double>());
    }
  });
  out.family("qel_queue_completed_last_hour", "gauge", "Jobs of each queue completed in the last hour");
  each([&](const std::string& queue, const Json& q) {
    out.sample("qel_queue_completed_last_hour", {{"queue", queue}}, number_at(q, "completed_last_hour"));
  });
  out.family("qel_queue_paused", "gauge", "Whether each queue is paused (1) or not (0)");
  each([&](const std::string& queue, const Json& q) {
    out.sample("qel_queue_paused", {{"queue", queue}}, flag_at(q, "paused") ? 1 : 0);
  });
}

void write_dlq(TextFormat& out, const Json& depth) {
  out.family("qel_dlq_depth", "gauge", "Dead-letter entries by queue");
  auto by_queue = depth.find("by_queue");
  // The family line is already written here, so a body without the list gives a metric with no
  // samples.
  if (by_queue == depth.end() || !by_queue->is_array()) return;
  for (const auto& d : *by_queue) {
    if (d.is_object() && d.contains("queue") && d["queue"].is_string()) {
      out.sample("qel_dlq_depth", {{"queue", d["queue"].get<std::string>()}}, number_at(d, "count"));
    }
  }
}

void write_runtime(TextFormat& out, const Json& runtime) {
  out.family("qel_runtime_instances", "gauge", "Worker runtime instances by status (live, healthy, stale, leader)");
  for (const char* status : {"live", "healthy", "stale", "leader"}) {
    // Builds the member name from the label: "live" reads "live_instances". A new status therefore
    // needs a member named in the same way.
    const auto key = std::string(status) + "_instances";
    out.sample("qel_runtime_instances", {{"status", status}}, number_at(runtime, key.c_str()));
  }
}

std::string text_at(const Json& object, const char* key) {
  auto it = object.find(key);
  // A null or absent member, such as a prepared engine that is not set, becomes empty text and the
  // label stays in place.
  return it != object.end() && it->is_string() ? it->get<std::string>() : "";
}

void write_storage(TextFormat& out, const Json& storage) {
  out.family("qel_storage_transition_info", "gauge",
             "The storage transition state and engines (always 1; the labels carry the state)");
  out.sample("qel_storage_transition_info",
             {{"state", text_at(storage, "state")},
              {"current_engine", text_at(storage, "current_engine")},
              {"active_engine", text_at(storage, "active_engine")},
              {"prepared_engine", text_at(storage, "prepared_engine")}},
             1);
  out.family("qel_storage_transition_epoch", "gauge", "The storage transition epoch");
  out.sample("qel_storage_transition_epoch", {}, number_at(storage, "transition_epoch"));
  out.family("qel_storage_canonical_live_backlog", "gauge",
             "Live jobs left in the canonical engine during a transition");
  out.sample("qel_storage_canonical_live_backlog", {}, number_at(storage, "canonical_live_backlog"));
  out.family("qel_storage_transition_ready", "gauge",
             "Whether each transition step may be taken now (1) or is blocked (0)");
  // Each pair holds the label value and the JSON member it is read from, as the two differ in
  // spelling.
  for (const auto& [step, key] : {std::pair{"enter_mixed_transition", "can_enter_mixed_transition"},
                                  std::pair{"finalize", "can_finalize"}}) {
    out.sample("qel_storage_transition_ready", {{"step", step}}, flag_at(storage, key) ? 1 : 0);
  }
}

void write_pool(TextFormat& out, const AppState& state) {
  if (!state.pool) return;
  // Usage is taken once, so the three figures come from the same call.
  const auto usage = state.pool->usage();
  out.family("qel_db_pool_connections", "gauge", "Database sessions of the server's pool, borrowed (in_use) or idle");
  out.sample("qel_db_pool_connections", {{"state", "in_use"}}, static_cast<double>(usage.in_use));
  out.sample("qel_db_pool_connections", {{"state", "idle"}}, static_cast<double>(usage.idle));
  out.family("qel_db_pool_waiting", "gauge", "Requests waiting for a database session");
  out.sample("qel_db_pool_waiting", {}, static_cast<double>(usage.waiting));
  out.family("qel_db_pool_max_connections", "gauge", "The pool's largest number of sessions");
  out.sample("qel_db_pool_max_connections", {}, static_cast<double>(state.pool->options().max_connections));
}

std::string render(const AppState& state, const std::vector<Read>& reads) {
  std::string text;
  TextFormat out(text);
  using Writer = void (*)(TextFormat&, const Json&);
  // These names must match those given in get_metrics. A read whose name is not listed here is
  // still reported as up but exports no values.
  const std::pair<const char*, Writer> writers[] = {{"stats", write_stats},
                                                    {"queues", write_queues},
                                                    {"dlq_depth", write_dlq},
                                                    {"runtime", write_runtime},
                                                    {"storage", write_storage}};
  for (const auto& read : reads) {
    if (!read.body) continue;
    for (const auto& [name, write] : writers) {
      // Compares the text; comparing the two pointers would depend on how the literals are stored.
      if (std::string_view(name) == read.name) write(out, *read.body);
    }
  }
  // A read refused for what the database holds (the dead-letter queue
  // under the canonical engine) is absent, not down.
  if (!reads.empty()) {
    out.family("qel_dashboard_read_up", "gauge",
               "Whether each dashboard read behind these metrics answered (1) or failed (0)");
    for (const auto& read : reads) {
      // A 200 whose body did not parse has no body and is reported as 0, as is a 5xx. A read
      // answered with 400 gets no sample at all.
      if (read.status == 200 || read.status >= 500) {
        out.sample("qel_dashboard_read_up", {{"read", read.name}}, read.body ? 1 : 0);
      }
    }
  }
  write_pool(out, state);
  if (state.registry) state.registry->write(out);
  return text;
}

// Runs every read at once; `done` gets them all once the last has answered.
void gather(const AppState& state, std::vector<Read> reads,
            std::function<void(std::vector<Read>)> done) {
  struct Gathered {
    std::mutex mu;
    std::vector<Read> reads;  // guarded by mu
    size_t left;              // guarded by mu
    std::function<void(std::vector<Read>)> done;
  };
  // Shared by the callbacks, so it lives until the last one has run, even after gather has
  // returned.
  auto g = std::make_shared<Gathered>();
  g->left = reads.size();
  g->done = std::move(done);
  std::vector<Handler> handlers;
  // Handlers are copied out before the reads move into the shared state. If they answer at once,
  // the last answer moves the shared reads away while the loop is still running, and the loop must
  // not depend on them.
  for (const auto& r : reads) handlers.push_back(r.handler);
  g->reads = std::move(reads);
  // With no reads there is no callback to count down, so `done` has to be called here or the
  // request would go unanswered.
  if (handlers.empty()) return g->done({});
  for (size_t i = 0; i < handlers.size(); ++i) {
    Call inner;
    inner.request.method = "GET";
    // Each handler must answer exactly once: a missing answer leaves the count above zero for
    // good, and a second one would end it too early.
    handlers[i](state, std::move(inner), [g, i](Response r) {
      std::optional<Json> body;
      if (r.status == 200) {
        // Parsing is told not to throw and marks bad text as discarded. It happens before the lock
        // is taken, so large answers can be parsed side by side.
        body = Json::parse(r.body, nullptr, false);
        if (body->is_discarded()) body.reset();
      }
      std::unique_lock lock(g->mu);
      g->reads[i].status = r.status;
      g->reads[i].body = std::move(body);
      // With five reads the first four answers return here, and the fifth brings the count to 0
      // and goes on, in whatever order they arrive.
      if (--g->left != 0) return;
      auto all = std::move(g->reads);
      // Released before `done`, so that rendering and responding do not run under the mutex.
      lock.unlock();
      g->done(std::move(all));
    });
  }
}

Response metrics_answer(std::string text) {
  Response r{200, {}, std::move(text)};
  // Names the Prometheus text format and its version, by which a scraper picks its parser.
  r.set_header("content-type", "text/plain; version=0.0.4; charset=utf-8");
  return r;
}

}  // namespace

Handler get_health() {
  // Depends on neither the pool nor the database threads, so a database outage does not make the
  // process look dead.
  return immediate([](const AppState&, const Call&) { return json_ok(R"({"status":"ok"})"); });
}

Handler get_readiness() {
  return [](const AppState& state, Call, Respond respond) {
    if (!state.pool) return respond(not_ready("no database pool"));
    // Fixed on arrival, so time spent waiting for a thread is taken from the time left for the
    // check. With a limit of 1s, a wait of 300 ms leaves 700 ms.
    const auto deadline = BlockingPool::Clock::now() + kReadyWithin;
    // A probe that waits for a busy server's threads says the server is not
    // ready as surely as a database that does not answer.
    auto expired = [respond] { respond(not_ready("no database thread free within 1s")); };
    // State and responder are captured by value, because the task runs after this handler has
    // returned.
    auto task = [state, respond, deadline](BlockingPool::Clock::time_point) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - BlockingPool::Clock::now());
      // If the task starts right at the deadline, the time left may be zero or negative; the check
      // still gets at least 1 ms.
      auto ready = db::check_ready(*state.pool, std::max(left, std::chrono::milliseconds(1)));
      if (!ready) return respond(not_ready(ready.error().display()));
      respond(json_ok(R"({"status":"ready"})"));
    };
    state.db_threads->submit(std::move(task), deadline, std::move(expired));
  };
}

Handler get_metrics(bool dashboard_reads) {
  // Built once when the route is made; each scrape works on a copy, so statuses and bodies do not
  // carry over to the next one.
  std::vector<Read> reads;
  if (dashboard_reads) {
    reads = {{"stats", get_stats(), {}, 0},
             {"queues", list_queues(), {}, 0},
             {"dlq_depth", cached(&DashboardCaches::dlq_depth, load_dlq_depth), {}, 0},
             {"runtime", get_runtime_overview(), {}, 0},
             {"storage", get_storage_status(), {}, 0}};
  }
  return [reads = std::move(reads)](const AppState& state, Call, Respond respond) {
    gather(state, reads, [state, respond](std::vector<Read> answered) {
      // Rendering runs in the callback of whichever read answered last. An exception is caught
      // here so that the scraper still gets an answer; the detail goes to the log and the client
      // sees a general message.
      try {
        respond(metrics_answer(render(state, answered)));
      } catch (const std::exception& e) {
        log::target("qel_ui::error")->error("internal error error={}", e.what());
        respond(json_error(500, "internal server error"));
      }
    });
  };
}

// dashboard_reads affects /metrics alone: when false, it exports just the pool's and the
// registry's metrics and runs no dashboard read.
std::vector<Route> monitoring_routes(bool dashboard_reads) {
  return {Route{"GET", "/healthz", BodyKind::None, get_health(), false, std::nullopt},
          Route{"GET", "/readyz", BodyKind::None, get_readiness(), false, std::nullopt},
          Route{"GET", "/metrics", BodyKind::None, get_metrics(dashboard_reads), false, std::nullopt}};
}

// These must stay spelled as in monitoring_routes. /metrics is not among them.
std::vector<std::string> host_exempt_patterns() { return {"/healthz", "/readyz"}; }

}  // namespace qel::ui
