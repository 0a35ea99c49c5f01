/*
 * Builds the shared state that handlers receive, and holds the start-up check that refuses a
 * read-only database. AppState::create wires the response caches, the metrics registry with its
 * instruments, and the database threads into one value. The caches share a time-to-live but each
 * has its own stale-value reporter, which limits its warnings independently of the others.
 * require_writable turns the result of probe_read_only into either success or a typed reason that
 * can be rendered as text.
 */
#include "state.h"

#include <algorithm>
#include <atomic>
#include <limits>

#include "db/read_only.h"
#include "util/log.h"

namespace qel::ui {

namespace {
// Past about 292 years a time-to-live no longer fits in nanoseconds; it
// then lasts as long as any process can.
std::chrono::nanoseconds saturated(std::chrono::milliseconds ttl) {
  // The limit is taken in milliseconds so that the comparison itself cannot overflow; converting a
  // larger ttl to 64-bit nanoseconds would.
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  return ttl >= kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(ttl);
}

// The warning of a cache that served its last value, at most one per
// kStaleWarningInterval (a dashboard polls every few seconds per viewer).
BodyCache::Staleness staleness(const char* name) {
  // Held by shared_ptr because std::function needs a copyable callable and an atomic cannot be
  // copied; copies of the reporter thus share one timestamp. The minimum value means no warning
  // has been given yet.
  auto last_warned = std::make_shared<std::atomic<std::int64_t>>(std::numeric_limits<std::int64_t>::min());
  auto report = [name, last_warned](std::chrono::nanoseconds age, const ModelError* error) {
    const std::int64_t now = std::chrono::steady_clock::now().time_since_epoch().count();
    const std::int64_t interval = std::chrono::nanoseconds(kStaleWarningInterval).count();
    auto last = last_warned->load(std::memory_order_relaxed);
    // The sentinel is tested first, since subtracting it from now would overflow. With a 10 s
    // interval, a warning at 100 s silences those before 110 s.
    if (last != std::numeric_limits<std::int64_t>::min() && now - last < interval) return;
    // Threads that read the same last value race here and one wins. The strong form never fails
    // spuriously, so a due warning is not lost.
    if (!last_warned->compare_exchange_strong(last, now, std::memory_order_relaxed)) return;  // another thread warns
    const double seconds = std::chrono::duration<double>(age).count();
    log::target("qel_ui::cache")
        ->warn("cache {} served its last value age={:.1f}s reason=\"{}\"", name, seconds,
               error ? error->message() : "refresh still running");
  };
  return BodyCache::Staleness{kStalePatience, std::move(report)};
}

}  // namespace

// A ttl of zero leaves no value fresh, so reads load or join a load already running.
DashboardCaches::DashboardCaches(std::chrono::milliseconds ttl)
    : stats(saturated(ttl), &BodyCache::Clock::now, staleness("stats")),
      queue_overviews(saturated(ttl), &BodyCache::Clock::now, staleness("queues")),
      queue_runtime(saturated(ttl), &BodyCache::Clock::now, staleness("queue_runtime")),
      runtime_overview(saturated(ttl), &BodyCache::Clock::now, staleness("runtime")),
      storage_status(saturated(ttl), &BodyCache::Clock::now, staleness("storage")),
      dlq_depth(saturated(ttl), &BodyCache::Clock::now, staleness("dlq_depth")) {}

// The caches are invalidated one after another, not as a unit, so a concurrent reader can still
// hit a later one.
void DashboardCaches::invalidate_all() {
  stats.invalidate();
  queue_overviews.invalidate();
  queue_runtime.invalidate();
  runtime_overview.invalidate();
  storage_status.invalidate();
  dlq_depth.invalidate();
}

// 3000 gives 5000 and 7500 stays 7500. Negative values also take the floor, so the unsigned cast
// never sees one.
std::uint64_t poll_interval_ms(std::chrono::milliseconds ttl) {
  const auto ms = ttl.count();
  return ms <= 5000 ? 5000 : static_cast<std::uint64_t>(ms);
}

AppState AppState::create(std::shared_ptr<db::Pool> pool, bool read_only, std::chrono::milliseconds cache_ttl,
                          std::optional<CallbackKey> callback_secret, bool allow_unsigned_callbacks) {
  AppState s;
  s.caches = std::make_shared<DashboardCaches>(cache_ttl);
  // The program's own counters go to the registry /metrics reads, not to
  // the process-wide provider, which nothing in the program installs.
  s.registry = std::make_shared<metrics::PrometheusRegistry>();
  s.metrics = std::make_shared<const Metrics>(Metrics::from_meter(*s.registry));
  s.http_requests = metrics::Counter<std::uint64_t>(s.registry->create_instrument(
      {"qel.http.requests", "HTTP requests answered, by route pattern, method and status", "{request}",
       metrics::InstrumentKind::Counter, metrics::ValueType::UInt64, {}}));
  s.http_request_duration = metrics::Histogram<double>(s.registry->create_instrument(
      {"qel.http.request.duration",
       "Time from the router taking a request up to its answer, by route pattern and method", "s",
       metrics::InstrumentKind::Histogram, metrics::ValueType::Double, {}}));
  // The qualifier is needed: inside this member function the bare name finds the field, not the
  // free function.
  s.poll_interval_ms = ui::poll_interval_ms(cache_ttl);
  // Must come before the move below, which empties pool. Without a pool there is still one thread.
  s.db_threads = std::make_shared<BlockingPool>(pool ? pool->options().max_connections : 1);
  s.pool = std::move(pool);
  s.read_only = read_only;
  s.callback_secret = callback_secret;
  s.allow_unsigned_callbacks = allow_unsigned_callbacks;
  // bulk_statement_timeout and access are left empty here; a caller that wants them sets them on
  // the returned value.
  return s;
}

db::DbResult<bool> probe_read_only(db::Pool& pool) { return db::transaction_read_only(pool); }

std::string ReadOnlyProbeError::message() const {
  if (auto* p = std::get_if<Probe>(&v)) return "failed to probe database read-only state: " + p->error.display();
  return "callback receiver requires a writable database (pool reports transaction_read_only=on)";
}

std::string ReadOnlyProbeError::debug() const {
  if (auto* p = std::get_if<Probe>(&v)) return "Probe(" + p->error.debug() + ")";
  return "ReadOnlyDatabase";
}

Result<void, ReadOnlyProbeError> require_writable(db::Pool& pool) {
  auto read_only = probe_read_only(pool);
  // A failed probe also refuses, so an unknown state never passes as writable. The first test asks
  // whether the probe ran, the next what it found.
  if (!read_only) return Err{ReadOnlyProbeError{ReadOnlyProbeError::Probe{std::move(read_only).error()}}};
  if (*read_only) return Err{ReadOnlyProbeError{ReadOnlyProbeError::ReadOnlyDatabase{}}};
  return {};
}

}  // namespace qel::ui
