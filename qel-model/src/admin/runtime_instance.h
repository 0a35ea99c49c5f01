// Worker runtime instances as they report themselves in
// qel.runtime_instances, with the liveness verdict and parsed storage fields
// the admin surface and the storage readiness report rely on.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "admin/queue_runtime_snapshot.h"
#include "db/executor.h"
#include "db/types.h"
#include "error.h"
#include "util/json_writer.h"
#include "util/time.h"

namespace qel::admin {

// Which storage engine a worker can execute.
enum class StorageCapability { Canonical, CanonicalDrainOnly, QueueStorage };
// The role an operator gave a worker for the storage transition.
enum class TransitionRole { Auto, CanonicalDrain, QueueStorageTarget };

std::string_view as_str(StorageCapability capability);
std::string_view as_str(TransitionRole role);
// Exact, case-sensitive match of the text forms; nothing else parses.
std::optional<StorageCapability> parse_storage_capability(std::string_view text);
std::optional<TransitionRole> parse_transition_role(std::string_view text);

// One row as stored.
struct RuntimeInstanceRow {
  db::Uuid instance_id{};
  std::optional<std::string> hostname;
  std::int32_t pid = 0;
  std::string version;
  std::string storage_capability;
  std::string transition_role;
  Timestamp started_at{};
  Timestamp last_seen_at{};
  std::int64_t snapshot_interval_ms = 0;
  bool healthy = false;
  bool postgres_connected = false;
  bool poll_loop_alive = false;
  bool heartbeat_alive = false;
  bool maintenance_alive = false;
  bool shutting_down = false;
  bool leader = false;
  std::optional<std::int32_t> global_max_workers;
  std::vector<QueueRuntimeSnapshot> queues;

  // Reads the columns by name; an unreadable `queues` value is a decoding
  // error of that column.
  static db::DbResult<RuntimeInstanceRow> from_row(const db::Row& row);
};

struct RuntimeInstance {
  db::Uuid instance_id{};
  std::optional<std::string> hostname;
  std::int32_t pid = 0;
  std::string version;
  StorageCapability storage_capability = StorageCapability::Canonical;
  TransitionRole transition_role = TransitionRole::Auto;
  Timestamp started_at{};
  Timestamp last_seen_at{};
  std::int64_t snapshot_interval_ms = 0;
  bool stale = false;
  bool healthy = false;
  bool postgres_connected = false;
  bool poll_loop_alive = false;
  bool heartbeat_alive = false;
  bool maintenance_alive = false;
  bool shutting_down = false;
  bool leader = false;
  // A negative stored value has no unsigned reading and is shown as absent.
  std::optional<std::uint32_t> global_max_workers;
  std::vector<QueueRuntimeSnapshot> queues;

  // Stale when last_seen_at plus the liveness window lies strictly before
  // `now`. The window is three times the larger of the snapshot interval and
  // one second, at least 30 s, in milliseconds; it saturates, and a window
  // whose end is past the representable range counts as live. The storage
  // capability is parsed before the transition role; a refused text is a
  // Validation error naming the stored text.
  static ModelResult<RuntimeInstance> from_row(RuntimeInstanceRow row, Timestamp now);
};

// Every row of qel.runtime_instances, stale ones included: leaders first,
// then the most recently seen, then the most recently started. One
// unreadable row fails the whole call.
ModelResult<std::vector<RuntimeInstance>> list_runtime_instances(db::Executor& db);
// The instances from the rows of that statement.
ModelResult<std::vector<RuntimeInstance>> runtime_instances_from(const db::QueryResult& result);

// The admin API's form: all members, always present, in declaration order.
void write_value(JsonWriter& w, const RuntimeInstance& instance);

}  // namespace qel::admin
