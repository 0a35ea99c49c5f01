/*
 * Runs the dead-letter reads and turns their results into typed rows, counts and JSON. Each
 * function that takes a pool hands its SQL work to on_queue_storage as a callback, so none of that
 * SQL is sent on the canonical engine. The single-entry read and the list share kRowColumns and
 * read_rows, which holds both to the same payload check. The single-entry read is also split into
 * its statement and the decoding of its answer, and get_dlq_entry is built from those two halves.
 */
#include "dlq/dlq.h"

#include <fmt/format.h>

#include <algorithm>

#include "dlq/internal/engine.h"
#include "dlq/internal/filter_sql.h"
#include "job/job_row.h"
#include "queue_storage/internal/record_reader.h"

namespace qel::dlq {
namespace {

using queue_storage::column;
using queue_storage::QueueStorage;
using queue_storage::read_record;

// What get and list select: every column of a DlqRow but unique_states.
constexpr const char* kRowColumns =
    "job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
    "finalized_at, created_at, unique_key, COALESCE(payload, '{}'::jsonb) AS payload, dlq_reason, dlq_at, "
    "original_run_lease";

// Every row, each with a payload the reader accepts; the first refusal
// fails them all.
ModelResult<std::vector<DlqRow>> read_rows(const db::QueryResult& result) {
  std::vector<DlqRow> rows;
  rows.reserve(static_cast<size_t>(result.rows()));
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, DlqRow::from_row(result.row(i)));
    // The parsed payload is dropped: the call is made for its error alone, and the row keeps the
    // payload as it was read. A NULL payload gets here as {} through the COALESCE in kRowColumns.
    QEL_TRY(queue_storage::QueueStoragePayload::from_json(row.payload));
    rows.push_back(std::move(row));
  }
  return rows;
}

}  // namespace

ModelResult<Json> dlq_row_json(const DlqRow& row) {
  QEL_TRY_ASSIGN(const auto job, queue_storage::QueueStorage::dlq_row_into_job(row));
  return embed_written([&](JsonWriter& w) {
    w.begin_object();
    // write_members adds no braces of its own, so the three dead-letter members below land in the
    // same object as the job's.
    job.write_members(w);
    write_member(w, "dlq_reason", row.dlq_reason);
    write_member(w, "dlq_at", row.dlq_at);
    write_member(w, "original_run_lease", row.original_run_lease);
    w.end_object();
  });
}

ModelError no_dead_letter_queue() {
  return ModelError::Validation{"DLQ APIs currently require an active queue_storage backend"};
}

ModelResult<std::optional<DlqRow>> get_dlq_entry(db::Pool& pool, std::int64_t job_id) {
  return on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
    const auto params = db::Params().add(job_id);
    const std::string sql = dlq_entry_sql(storage);
    const db::Statement read{sql, &params};
    // The statement holds the address of params, so params must stay alive until this call
    // returns.
    auto outcomes = tx.commit_together(std::span<const db::Statement>(&read, 1));
    // The error is converted by hand and the type spelled out because this lambda declares no
    // return type: all its returns must deduce to the same one, which the bare Err of QEL_TRY_DB
    // would break.
    if (!outcomes[0]) return ModelResult<std::optional<DlqRow>>(Err{ModelError::from_database_error(outcomes[0].error())});
    return dlq_entry_from(*outcomes[0]);
  });
}

std::string dlq_entry_sql(const queue_storage::QueueStorage& storage) {
  // A job id may have several rows, hence the order and LIMIT 1. The {} inside kRowColumns is not
  // taken for a placeholder, since it arrives as an argument and not in the format string.
  return fmt::format("SELECT {} FROM {} WHERE job_id = $1 ORDER BY dlq_at DESC LIMIT 1", kRowColumns,
                     storage.qualified("dlq_entries"));
}

ModelResult<std::optional<DlqRow>> dlq_entry_from(const db::QueryResult& result) {
  QEL_TRY_ASSIGN(auto rows, read_rows(result));
  // No row is a normal answer, an empty optional rather than an error.
  if (rows.empty()) return std::optional<DlqRow>{};
  return std::optional(std::move(rows.front()));
}

ModelResult<std::vector<DlqRow>> list_dlq(db::Pool& pool, const ListDlqFilter& filter) {
  // A limit of 5000 becomes 1000 and -3 becomes 0, which gives an empty page; PostgreSQL would
  // reject a negative LIMIT.
  const std::int64_t limit =
      filter.limit ? std::clamp<std::int64_t>(*filter.limit, 0, kMaxListLimit) : kDefaultListLimit;
  return on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::vector<DlqRow>> {
    // filter_params fills $1 to $5, so the limit must be added last to become $6. The sort uses
    // the same pair as the cursor: after a page ending at dlq_at 10:00 and job 7, job 5 of 10:00
    // comes next. Sorting by dlq_at alone could skip or repeat rows with equal times.
    QEL_TRY_DB_ASSIGN(auto result,
                      tx.query(fmt::format("SELECT {} FROM {} WHERE {} ORDER BY dlq_at DESC, job_id DESC LIMIT $6",
                                           kRowColumns, storage.qualified("dlq_entries"), kFilterConditions),
                               filter_params(filter).add(limit)));
    return read_rows(result);
  });
}

ModelResult<std::int64_t> dlq_depth(db::Pool& pool, const std::optional<std::string>& queue) {
  return on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::int64_t> {
    // An absent queue is bound as NULL, which makes the first test true for every row; the cast
    // gives the parameter a type there.
    const std::string sql = fmt::format("SELECT count(*)::bigint FROM {} WHERE ($1::text IS NULL OR queue = $1)",
                                        storage.qualified("dlq_entries"));
    QEL_TRY_DB_ASSIGN(auto count, tx.query_scalar<std::int64_t>(sql, db::Params().add(queue)));
    return count;
  });
}

ModelResult<std::vector<QueueDepth>> dlq_depth_by_queue(db::Pool& pool) {
  return on_queue_storage(
      pool, [&](db::Transaction& tx, const QueueStorage& storage) -> ModelResult<std::vector<QueueDepth>> {
        QEL_TRY_DB_ASSIGN(auto result, tx.query(fmt::format("SELECT queue, count(*)::bigint AS count FROM {} GROUP BY "
                                                            "queue ORDER BY count(*) DESC, queue ASC",
                                                            storage.qualified("dlq_entries"))));
        std::vector<QueueDepth> out;
        out.reserve(static_cast<size_t>(result.rows()));
        for (int i = 0; i < result.rows(); ++i) {
          QueueDepth depth;
          // A column that fails to decode ends the call with its error, and the entries gathered
          // so far are dropped.
          QEL_TRY_DB_ASSIGN(depth.queue, result.row(i).get<std::string>("queue"));
          QEL_TRY_DB_ASSIGN(depth.count, result.row(i).get<std::int64_t>("count"));
          out.push_back(std::move(depth));
        }
        return out;
      });
}

}  // namespace qel::dlq
