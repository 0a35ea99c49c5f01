#include "dlq/dlq.h"

#include <fmt/format.h>

#include "job/job_row.h"
#include "queue_storage/record_reader.h"

namespace qel::dlq {

using queue_storage::column;
using queue_storage::read_record;

db::DbResult<DlqRow> DlqRow::from_row(const db::Row& row) {
  using R = DlqRow;
  auto read = read_record<R>(
      row, column("job_id", &R::job_id), column("kind", &R::kind), column("queue", &R::queue), column("args", &R::args),
      column("state", &R::state), column("priority", &R::priority), column("attempt", &R::attempt),
      column("run_lease", &R::run_lease), column("max_attempts", &R::max_attempts), column("run_at", &R::run_at),
      column("attempted_at", &R::attempted_at), column("finalized_at", &R::finalized_at),
      column("created_at", &R::created_at), column("payload", &R::payload), column("dlq_reason", &R::dlq_reason),
      column("dlq_at", &R::dlq_at), column("original_run_lease", &R::original_run_lease));
  if (!read) return read;
  QEL_TRY_ASSIGN(read->unique_key, read_unique_key_column(row));
  if (row.result().column_index("unique_states")) {
    QEL_TRY_ASSIGN(read->unique_states, row.get<std::optional<std::string>>("unique_states"));
  }
  return read;
}

DlqInfo DlqInfo::from_row(const DlqRow& row) { return DlqInfo{row.dlq_reason, row.dlq_at, row.original_run_lease}; }

Json DlqInfo::to_json() const {
  Json out = Json::object();
  out["reason"] = reason;
  out["dlq_at"] = timestamp_json(dlq_at);
  out["original_run_lease"] = original_run_lease;
  return out;
}

ModelResult<queue_storage::QueueStorage> require_queue_storage(db::Executor& db) {
  QEL_TRY_ASSIGN(auto schema, queue_storage::active_schema(db));
  if (!schema) return Err{ModelError::Validation{"DLQ APIs currently require an active queue_storage backend"}};
  return queue_storage::QueueStorage::for_schema(std::move(*schema));
}

ModelResult<std::optional<DlqRow>> get_dlq_entry(db::Pool& pool, std::int64_t job_id) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(const auto storage, require_queue_storage(*conn));
  QEL_TRY_DB_ASSIGN(
      auto result,
      conn->query(fmt::format("SELECT job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
                              "run_at, attempted_at, finalized_at, created_at, unique_key, COALESCE(payload, "
                              "'{{}}'::jsonb) AS payload, "
                              "dlq_reason, "
                              "dlq_at, original_run_lease FROM {} WHERE job_id = $1 ORDER BY dlq_at DESC LIMIT 1",
                              storage.qualified("dlq_entries")),
                  db::Params().add(job_id)));
  if (result.empty()) return std::optional<DlqRow>{};
  QEL_TRY_DB_ASSIGN(auto row, DlqRow::from_row(result.row(0)));
  return std::optional(std::move(row));
}

}  // namespace qel::dlq
