#include "state.h"

#include <algorithm>
#include <limits>

namespace qel::ui {

namespace {
// Past about 292 years a time-to-live no longer fits in nanoseconds; it
// then lasts as long as any process can.
std::chrono::nanoseconds saturated(std::chrono::milliseconds ttl) {
  constexpr auto kMax = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::nanoseconds::max());
  return ttl >= kMax ? std::chrono::nanoseconds::max() : std::chrono::nanoseconds(ttl);
}
}  // namespace

DashboardCaches::DashboardCaches(std::chrono::milliseconds ttl)
    : stats(saturated(ttl)),
      queue_overviews(saturated(ttl)),
      queue_runtime(saturated(ttl)),
      runtime_overview(saturated(ttl)),
      storage_status(saturated(ttl)) {}

void DashboardCaches::invalidate_all() {
  stats.invalidate();
  queue_overviews.invalidate();
  queue_runtime.invalidate();
  runtime_overview.invalidate();
  storage_status.invalidate();
}

std::uint64_t poll_interval_ms(std::chrono::milliseconds ttl) {
  const auto ms = ttl.count();
  return ms <= 5000 ? 5000 : static_cast<std::uint64_t>(ms);
}

AppState AppState::create(std::shared_ptr<db::Pool> pool, bool read_only, std::chrono::milliseconds cache_ttl,
                          std::optional<CallbackKey> callback_secret, bool allow_unsigned_callbacks) {
  AppState s;
  s.caches = std::make_shared<DashboardCaches>(cache_ttl);
  s.metrics = std::make_shared<const Metrics>(Metrics::global());
  s.poll_interval_ms = ui::poll_interval_ms(cache_ttl);
  s.db_threads = std::make_shared<BlockingPool>(pool ? pool->options().max_connections : 1);
  s.pool = std::move(pool);
  s.read_only = read_only;
  s.callback_secret = callback_secret;
  s.allow_unsigned_callbacks = allow_unsigned_callbacks;
  return s;
}

db::DbResult<bool> probe_read_only(db::Pool& pool) {
  QEL_TRY_ASSIGN(auto result, pool.query("SELECT current_setting('transaction_read_only') = 'on'"));
  QEL_TRY_ASSIGN(auto row, result.first());
  return row.get<bool>(0);
}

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
  if (!read_only) return Err{ReadOnlyProbeError{ReadOnlyProbeError::Probe{std::move(read_only).error()}}};
  if (*read_only) return Err{ReadOnlyProbeError{ReadOnlyProbeError::ReadOnlyDatabase{}}};
  return {};
}

}  // namespace qel::ui
