// The readiness report of the storage transition: whether entering the mixed
// transition or finalizing would pass now, and if not, why not, without
// trying either. Its blockers mirror the refusals of the SQL gates; the gates
// re-check everything under their row lock, so a clear report is advice, not
// a promise.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "storage/transition.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::storage {

struct StorageHistoryPoint {
  Timestamp at{};
  std::int64_t canonical_live_backlog = 0;
};

struct StorageStatusReport {
  std::string current_engine;
  std::string active_engine;
  std::optional<std::string> prepared_engine;
  std::string state;
  std::int64_t transition_epoch = 0;
  RawJson details;
  Timestamp entered_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> finalized_at;
  std::int64_t canonical_live_backlog = 0;
  std::optional<std::string> prepared_queue_storage_schema;
  bool prepared_schema_ready = false;
  // Live runtime instances per storage capability name; a name appears only
  // when at least one live instance reports it.
  std::map<std::string, std::uint64_t> live_runtime_capability_counts;
  bool can_enter_mixed_transition = false;
  std::vector<std::string> enter_mixed_transition_blockers;
  bool can_finalize = false;
  std::vector<std::string> finalize_blockers;
  // Never filled by status_report.
  std::optional<std::vector<StorageHistoryPoint>> history;

  // Every member in declaration order; `history` only when present.
  Json to_json() const;
  // The command line's form: two-space indentation, no trailing newline.
  std::string serialize_pretty() const;
  // The writers of the two members whose form is not a plain value.
  Json serialize_capability_counts() const;
  Json serialize_history() const;
};

// The readiness test of a substrate schema: every table, sequence, column
// and claim-function shape this release works with is present. One
// statement; the name is bound, and quoted as an identifier inside SQL.
ModelResult<bool> queue_storage_schema_ready(db::Executor& db, const std::string& schema);

// Builds the report from reads that each run as their own statement (so the
// report is not a snapshot). It only reads, and takes no lock that a claim,
// an enqueue or a worker's heartbeat could wait on: the database's gates are
// what serialise the transition, not this report. Any failed read fails the
// whole report.
ModelResult<StorageStatusReport> status_report(db::Executor& db);
// The same on a session borrowed from `pool` for the report alone.
ModelResult<StorageStatusReport> status_report(db::Pool& pool);

}  // namespace qel::storage
