/*
 * Runs the transition's SQL functions and decodes the state row each returns. The five operations
 * differ only in their statement and parameters: all go through fetch_status, which queries, takes
 * the first row and hands it to StorageStatus::from_row. Nothing is kept between calls, so a
 * StorageStatus is a snapshot of the row as that statement returned it.
 */
#include "storage/transition.h"

namespace qel::storage {

db::DbResult<StorageStatus> StorageStatus::from_row(const db::Row& row) {
  StorageStatus s;
  QEL_TRY_ASSIGN(s.current_engine, row.get<std::string>("current_engine"));
  QEL_TRY_ASSIGN(s.active_engine, row.get<std::string>("active_engine"));
  QEL_TRY_ASSIGN(s.prepared_engine, row.get<std::optional<std::string>>("prepared_engine"));
  QEL_TRY_ASSIGN(s.state, row.get<std::string>("state"));
  QEL_TRY_ASSIGN(s.transition_epoch, row.get<std::int64_t>("transition_epoch"));
  QEL_TRY_ASSIGN(s.details, row.get<RawJson>("details"));
  QEL_TRY_ASSIGN(s.entered_at, row.get<Timestamp>("entered_at"));
  QEL_TRY_ASSIGN(s.updated_at, row.get<Timestamp>("updated_at"));
  QEL_TRY_ASSIGN(s.finalized_at, row.get<std::optional<Timestamp>>("finalized_at"));
  return s;
}

std::optional<std::string> StorageStatus::prepared_queue_storage_schema() const {
  constexpr std::string_view kQueueStorage = "queue_storage";
  // An empty prepared_engine compares unequal to the name, so the current engine then decides
  // alone.
  if (prepared_engine != kQueueStorage && current_engine != kQueueStorage) return std::nullopt;
  const Json parsed = details.to_json();
  // SQL's ->> with a key gives NULL on an array or scalar, hence the same default as for a missing
  // member.
  if (!parsed.is_object()) return "qel";
  auto member = parsed.find("schema");
  if (member == parsed.end() || member->is_null()) return "qel";
  // ->> yields a string's contents and any other value's JSON text.
  std::string text = member->is_string() ? member->get<std::string>() : dump_compact(*member);
  // {"schema": "jobs"} gives jobs, {"schema": 5} gives 5 and {"schema": ""} gives qel.
  return text.empty() ? "qel" : text;
}

ModelResult<StorageStatus> fetch_status(db::Executor& db, std::string_view sql, const db::Params& params) {
  QEL_TRY_DB_ASSIGN(auto result, db.query(sql, params));
  QEL_TRY_DB_ASSIGN(auto row, result.first());
  QEL_TRY_DB_ASSIGN(auto status, StorageStatus::from_row(row));
  return status;
}

ModelResult<StorageStatus> prepare(db::Executor& db, const std::string& engine, const RawJson& details) {
  // Parameters bind in the order added: engine is $1, details is $2.
  return fetch_status(db, "SELECT * FROM qel.storage_prepare($1, $2)", db::Params().add(engine).add(details));
}

ModelResult<StorageStatus> enter_mixed_transition(db::Executor& db) {
  return fetch_status(db, "SELECT * FROM qel.storage_enter_mixed_transition()");
}

ModelResult<StorageStatus> finalize(db::Executor& db) {
  return fetch_status(db, "SELECT * FROM qel.storage_finalize()");
}

ModelResult<StorageStatus> abort(db::Executor& db) { return fetch_status(db, "SELECT * FROM qel.storage_abort()"); }

ModelResult<StorageStatus> status(db::Executor& db) { return fetch_status(db, "SELECT * FROM qel.storage_status()"); }

}  // namespace qel::storage
