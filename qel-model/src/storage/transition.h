// The storage transition as the front ends drive it: one operation per move
// of the state machine, each a single call of its SQL function. Every
// decision (gates, refusals, epochs) is taken inside the database; these
// functions only run the statement and decode the state row it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/executor.h"
#include "error.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::storage {

// One row of the transition state.
struct StorageStatus {
  std::string current_engine;
  std::string active_engine;
  std::optional<std::string> prepared_engine;
  std::string state;  // "canonical", "prepared", "mixed_transition" or "active"
  std::int64_t transition_epoch = 0;
  RawJson details;
  Timestamp entered_at{};
  Timestamp updated_at{};
  std::optional<Timestamp> finalized_at;

  static db::DbResult<StorageStatus> from_row(const db::Row& row);

  // The substrate schema the transition targets: none unless the prepared
  // engine, or failing that the current one, is exactly "queue_storage".
  // The schema is read as the SQL gates read it (details->>'schema', a blank
  // or missing member meaning "qel"), so that the report probes the schema
  // the gate will probe.
  std::optional<std::string> prepared_queue_storage_schema() const;
};

ModelResult<StorageStatus> prepare(db::Executor& db, const std::string& engine, const RawJson& details);
ModelResult<StorageStatus> enter_mixed_transition(db::Executor& db);
ModelResult<StorageStatus> finalize(db::Executor& db);
ModelResult<StorageStatus> abort(db::Executor& db);
ModelResult<StorageStatus> status(db::Executor& db);

// Each runs one statement on `db` (a caller's transaction, or a session where
// the statement is its own transaction) and reads exactly one state row. Refusals of the SQL functions come
// back as the Database variant, untranslated.
ModelResult<StorageStatus> fetch_status(db::Executor& db, std::string_view sql, const db::Params& params = {});

}  // namespace qel::storage
