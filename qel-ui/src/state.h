// AppState: what every handler of the admin server and of the callback
// receiver receives. Built once before the server listens and never rebuilt;
// copies are cheap (shared handles and plain values).
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "blocking_pool.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_state.h"
#include "metrics/metrics.h"
#include "metrics/prometheus.h"
#include "ttl_cache.h"

namespace qel::ui {
class AccessControl;
}

namespace qel::ui {

using CallbackKey = std::array<std::uint8_t, 32>;

// The whole answer of a cached route, rendered once and shared by every
// request that the entry serves.
using SharedBody = std::shared_ptr<const std::string>;
using BodyCache = TtlCache<SharedBody, ModelError>;

// The five response caches of the dashboard reads, one entry each. Each
// serves its last value when a refresh fails or has run past
// kStalePatience, and says so in a warning (at most one per cache every
// kStaleWarningInterval) naming the cache and the value's age.
struct DashboardCaches {
  explicit DashboardCaches(std::chrono::milliseconds ttl);

  BodyCache stats;             // GET /api/stats
  BodyCache queue_overviews;   // GET /api/queues
  BodyCache queue_runtime;     // GET /api/queues/runtime
  BodyCache runtime_overview;  // GET /api/runtime
  BodyCache storage_status;    // GET /api/storage
  BodyCache dlq_depth;         // GET /metrics (the dead-letter route reads afresh)

  // The next read of each cache loads afresh. Never waits.
  void invalidate_all();
};

// How long a reader waits for a refresh that another started before it is
// answered with the last value: a dashboard read normally takes
// milliseconds, so a refresh this slow means the database is in trouble.
inline constexpr std::chrono::seconds kStalePatience{2};
inline constexpr std::chrono::seconds kStaleWarningInterval{10};

// The longest time-to-live the caches accept (1000 years).
inline constexpr std::uint64_t kMaxCacheTtlSeconds = 31'536'000'000;

// The interval the web front end polls at: the time-to-live in whole
// milliseconds, never below 5000.
std::uint64_t poll_interval_ms(std::chrono::milliseconds ttl);

struct AppState {
  // The caches' time-to-live must not exceed kMaxCacheTtlSeconds.
  static AppState create(std::shared_ptr<db::Pool> pool, bool read_only, std::chrono::milliseconds cache_ttl,
                         std::optional<CallbackKey> callback_secret, bool allow_unsigned_callbacks);

  std::shared_ptr<DashboardCaches> caches;
  std::shared_ptr<db::Pool> pool;
  std::shared_ptr<const Metrics> metrics;
  // What GET /metrics exports besides the dashboard's reads: the
  // instruments of `metrics` and the two below.
  std::shared_ptr<metrics::PrometheusRegistry> registry;
  // Requests answered, by route pattern, method and status, and how long
  // each took; recorded by the router.
  metrics::Counter<std::uint64_t> http_requests;
  metrics::Histogram<double> http_request_duration;
  // Runs the handlers' database work; as many threads as the pool has
  // connections.
  std::shared_ptr<BlockingPool> db_threads;
  bool read_only = false;
  std::uint64_t poll_interval_ms = 5000;
  // The statement timeout of bulk actions (Call::bulk); none: the
  // sessions' default.
  std::optional<std::chrono::milliseconds> bulk_statement_timeout;
  std::optional<CallbackKey> callback_secret;
  bool allow_unsigned_callbacks = false;
  // Sign-in and the checks of guarded routes; none on the callback receiver.
  std::shared_ptr<const AccessControl> access;
};

// Whether the database reports transaction_read_only = on for the session
// the pool hands out.
db::DbResult<bool> probe_read_only(db::Pool& pool);

// Why the callback receiver would not start.
struct ReadOnlyProbeError {
  struct Probe { db::DbError error; };
  struct ReadOnlyDatabase {};
  std::variant<Probe, ReadOnlyDatabase> v;

  std::string message() const;
  std::string debug() const;
};

// The receiver's start-up check: only a writable database passes.
Result<void, ReadOnlyProbeError> require_writable(db::Pool& pool);

}  // namespace qel::ui
