/*
 * Turns the rows of qel.runtime_instances into typed worker instances and writes an instance out
 * as JSON. The path has two stages: a row is first decoded column by column into a
 * RuntimeInstanceRow that keeps the storage texts raw, then converted into a RuntimeInstance with
 * those texts parsed and a staleness verdict added. list_runtime_instances runs the query and
 * hands the result to runtime_instances_from, which drives both stages and keeps the row order.
 * The first row that fails either stage ends the call with its error. Nothing is cached between
 * calls.
 */
#include "admin/runtime_instance.h"

#include <boost/uuid/uuid_io.hpp>

#include <algorithm>
#include <limits>

namespace qel::admin {
namespace {

constexpr std::int64_t kMaxI64 = std::numeric_limits<std::int64_t>::max();

// Reports every overflow as the positive maximum, so it suits only operands that are not negative;
// is_stale passes values of at least 1000.
std::int64_t saturating_mul(std::int64_t a, std::int64_t b) {
  std::int64_t out;
  return __builtin_mul_overflow(a, b, &out) ? kMaxI64 : out;
}

// Workers report themselves at their own pace; a window of three intervals
// (at least 30 s) tolerates two missed snapshots before one is called stale.
bool is_stale(Timestamp last_seen_at, std::int64_t snapshot_interval_ms, Timestamp now) {
  // The interval is raised to 1000 ms first, so a zero or negative one still gives a positive
  // window. An interval of 5000 gives 15 000 and is lifted to 30 000; one of 20 000 gives 60 000
  // and stands. The floor thus decides for intervals below 10 s.
  std::int64_t window_ms = std::max<std::int64_t>(saturating_mul(std::max<std::int64_t>(snapshot_interval_ms, 1000), 3),
                                                  30'000);
  // The timestamps are compared as microsecond counts, so a window of 30 000 ms becomes 30 000
  // 000.
  std::int64_t window_us = saturating_mul(window_ms, 1000);
  std::int64_t end_us;
  // The window is positive, so the sum can only overflow upwards, to an end later than any `now`.
  if (__builtin_add_overflow(last_seen_at.time_since_epoch().count(), window_us, &end_us)) return false;
  return end_us < now.time_since_epoch().count();
}

// from_row looks the columns up by name, so their order here is free, but each name it reads must
// stay in the list. The ORDER BY is what sets the order callers see, since no later step sorts;
// DESC on a boolean puts true first.
constexpr const char* kListSql =
    "SELECT instance_id, hostname, pid, version, storage_capability, transition_role, started_at, last_seen_at, "
    "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, maintenance_alive, "
    "shutting_down, leader, global_max_workers, queues "
    "FROM qel.runtime_instances ORDER BY leader DESC, last_seen_at DESC, started_at DESC";

// The snapshots straight from the text the server sent: the reader parses
// it fully and strictly itself, so checking it as JSON first would only
// parse it twice.
db::DbResult<std::vector<QueueRuntimeSnapshot>> read_queues_column(const db::Row& row) {
  // Presence, type and null are checked before the text is touched, and each failure gets its own
  // error about this column.
  const db::QueryResult& result = row.result();
  const auto column = result.column_index("queues");
  if (!column) return Err{db::DbError::make(db::DbError::Kind::ColumnNotFound, "queues")};
  if (!db::PgType<RawJson>::accepts(result.column_type(*column))) {
    return Err{row.type_mismatch(*column, db::PgType<RawJson>::name())};
  }
  if (result.is_null(row.index(), *column)) return Err{row.unexpected_null(*column)};
  auto snapshots = read_queue_snapshots(result.text(row.index(), *column));
  if (!snapshots) return Err{row.decode_error(*column, snapshots.error())};
  return std::move(snapshots).value();
}

}  // namespace

// These texts are also what parse_storage_capability accepts, so changing one changes which stored
// rows can be read as well as the JSON.
std::string_view as_str(StorageCapability capability) {
  switch (capability) {
    case StorageCapability::Canonical: return "canonical";
    case StorageCapability::CanonicalDrainOnly: return "canonical_drain_only";
    case StorageCapability::QueueStorage: return "queue_storage";
  }
  // Reached only by a value outside the enumerators, for instance one made by a cast.
  return "canonical";
}

std::string_view as_str(TransitionRole role) {
  switch (role) {
    case TransitionRole::Auto: return "auto";
    case TransitionRole::CanonicalDrain: return "canonical_drain";
    case TransitionRole::QueueStorageTarget: return "queue_storage_target";
  }
  return "auto";
}

// Compares the text with as_str of each listed enumerator, so the spellings live in one place. A
// new enumerator must be added to this list too, or its text is refused and a row that holds it
// fails the listing.
std::optional<StorageCapability> parse_storage_capability(std::string_view text) {
  for (auto c : {StorageCapability::Canonical, StorageCapability::CanonicalDrainOnly, StorageCapability::QueueStorage}) {
    if (as_str(c) == text) return c;
  }
  return std::nullopt;
}

std::optional<TransitionRole> parse_transition_role(std::string_view text) {
  for (auto r : {TransitionRole::Auto, TransitionRole::CanonicalDrain, TransitionRole::QueueStorageTarget}) {
    if (as_str(r) == text) return r;
  }
  return std::nullopt;
}

db::DbResult<RuntimeInstanceRow> RuntimeInstanceRow::from_row(const db::Row& row) {
  RuntimeInstanceRow r;
  QEL_TRY_ASSIGN(r.instance_id, row.get<db::Uuid>("instance_id"));
  QEL_TRY_ASSIGN(r.hostname, row.get<std::optional<std::string>>("hostname"));
  QEL_TRY_ASSIGN(r.pid, row.get<std::int32_t>("pid"));
  QEL_TRY_ASSIGN(r.version, row.get<std::string>("version"));
  // Both storage fields stay plain text here: an unknown word still decodes and is refused only by
  // RuntimeInstance::from_row, as a Validation error and not a database one.
  QEL_TRY_ASSIGN(r.storage_capability, row.get<std::string>("storage_capability"));
  QEL_TRY_ASSIGN(r.transition_role, row.get<std::string>("transition_role"));
  QEL_TRY_ASSIGN(r.started_at, row.get<Timestamp>("started_at"));
  QEL_TRY_ASSIGN(r.last_seen_at, row.get<Timestamp>("last_seen_at"));
  QEL_TRY_ASSIGN(r.snapshot_interval_ms, row.get<std::int64_t>("snapshot_interval_ms"));
  QEL_TRY_ASSIGN(r.healthy, row.get<bool>("healthy"));
  QEL_TRY_ASSIGN(r.postgres_connected, row.get<bool>("postgres_connected"));
  QEL_TRY_ASSIGN(r.poll_loop_alive, row.get<bool>("poll_loop_alive"));
  QEL_TRY_ASSIGN(r.heartbeat_alive, row.get<bool>("heartbeat_alive"));
  QEL_TRY_ASSIGN(r.maintenance_alive, row.get<bool>("maintenance_alive"));
  QEL_TRY_ASSIGN(r.shutting_down, row.get<bool>("shutting_down"));
  QEL_TRY_ASSIGN(r.leader, row.get<bool>("leader"));
  QEL_TRY_ASSIGN(r.global_max_workers, row.get<std::optional<std::int32_t>>("global_max_workers"));
  QEL_TRY_ASSIGN(r.queues, read_queues_column(row));
  return r;
}

// Takes the row by value so that its strings and snapshots can be moved out. Both texts are parsed
// before anything is moved, and `now` comes from the caller, which makes the verdict depend on the
// arguments alone.
ModelResult<RuntimeInstance> RuntimeInstance::from_row(RuntimeInstanceRow row, Timestamp now) {
  auto capability = parse_storage_capability(row.storage_capability);
  if (!capability) {
    return Err{ModelError::Validation{"invalid storage capability in runtime_instances: " + row.storage_capability}};
  }
  auto role = parse_transition_role(row.transition_role);
  if (!role) return Err{ModelError::Validation{"invalid transition_role in runtime_instances: " + row.transition_role}};

  RuntimeInstance out;
  out.instance_id = row.instance_id;
  out.hostname = std::move(row.hostname);
  out.pid = row.pid;
  out.version = std::move(row.version);
  out.storage_capability = *capability;
  out.transition_role = *role;
  out.started_at = row.started_at;
  out.last_seen_at = row.last_seen_at;
  out.snapshot_interval_ms = row.snapshot_interval_ms;
  out.stale = is_stale(row.last_seen_at, row.snapshot_interval_ms, now);
  out.healthy = row.healthy;
  out.postgres_connected = row.postgres_connected;
  out.poll_loop_alive = row.poll_loop_alive;
  out.heartbeat_alive = row.heartbeat_alive;
  out.maintenance_alive = row.maintenance_alive;
  out.shutting_down = row.shutting_down;
  out.leader = row.leader;
  // The sign is tested before the cast because -1 would otherwise turn into 4294967295. Zero is
  // kept as 0, distinct from absent.
  if (row.global_max_workers && *row.global_max_workers >= 0) {
    out.global_max_workers = static_cast<std::uint32_t>(*row.global_max_workers);
  }
  out.queues = std::move(row.queues);
  return out;
}

ModelResult<std::vector<RuntimeInstance>> list_runtime_instances(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(kListSql, {}));
  return runtime_instances_from(result);
}

// Decodes all rows before converting any, so a decoding error in a later row wins over a
// Validation error in an earlier one: with an unknown role in row 0 and a null `queues` in row 1,
// the caller gets the error of row 1. No rows give an empty list.
ModelResult<std::vector<RuntimeInstance>> runtime_instances_from(const db::QueryResult& result) {
  std::vector<RuntimeInstanceRow> rows;
  rows.reserve(static_cast<std::size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, RuntimeInstanceRow::from_row(result.row(i)));
    rows.push_back(std::move(row));
  }
  // One instant for every row, so that the verdicts of one list agree.
  const Timestamp now = now_utc();
  std::vector<RuntimeInstance> out;
  out.reserve(rows.size());
  for (auto& row : rows) {
    QEL_TRY_ASSIGN(auto instance, RuntimeInstance::from_row(std::move(row), now));
    out.push_back(std::move(instance));
  }
  return out;
}

void write_value(JsonWriter& w, const RuntimeInstance& r) {
  // The text form of a UUID is 32 hex digits and 4 hyphens, which fills the buffer and leaves no
  // room for a terminator; the view below must therefore carry its length.
  char instance_id[36];
  boost::uuids::to_chars(r.instance_id, instance_id);
  w.begin_object();
  write_member(w, "instance_id", std::string_view(instance_id, sizeof instance_id));
  write_member(w, "hostname", r.hostname);
  write_member(w, "pid", r.pid);
  write_member(w, "version", r.version);
  write_member(w, "storage_capability", as_str(r.storage_capability));
  write_member(w, "transition_role", as_str(r.transition_role));
  write_member(w, "started_at", r.started_at);
  write_member(w, "last_seen_at", r.last_seen_at);
  write_member(w, "snapshot_interval_ms", r.snapshot_interval_ms);
  write_member(w, "stale", r.stale);
  write_member(w, "healthy", r.healthy);
  write_member(w, "postgres_connected", r.postgres_connected);
  write_member(w, "poll_loop_alive", r.poll_loop_alive);
  write_member(w, "heartbeat_alive", r.heartbeat_alive);
  write_member(w, "maintenance_alive", r.maintenance_alive);
  write_member(w, "shutting_down", r.shutting_down);
  write_member(w, "leader", r.leader);
  write_member(w, "global_max_workers", r.global_max_workers);
  write_member(w, "queues", r.queues);
  w.end_object();
}

}  // namespace qel::admin
