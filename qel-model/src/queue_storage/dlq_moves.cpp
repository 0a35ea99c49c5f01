// Moving failed jobs into the dead-letter queue and retrying them out of it
// in bulk, each in one transaction of its own. Rows travel as one array per
// column, so a call of any size is a fixed number of statements.
#include <fmt/format.h>

#include <set>

#include "db/transaction.h"
#include "queue_storage/dlq_row.h"
#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/internal/unnest_rows.h"
#include "util/log.h"

namespace qel::queue_storage {
namespace {

std::string describe(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

db::DbResult<int> column_of(const db::QueryResult& result, std::string_view name) {
  const auto index = result.column_index(name);
  if (!index) return Err{db::DbError::make(db::DbError::Kind::ColumnNotFound, std::string(name))};
  return *index;
}

// A JSON column's value. The text the server prints for jsonb is valid JSON
// already, so it is only made compact; other columns are checked in full.
db::DbResult<RawJson> read_json(const db::Row& row, int column) {
  const db::QueryResult& result = row.result();
  if (result.column_type(column) != db::oid::kJsonb) return row.get<RawJson>(column);
  if (result.is_null(row.index(), column)) return Err{row.unexpected_null(column)};
  auto value = raw_json::from_jsonb_output(result.text(row.index(), column));
  if (!value) return Err{row.decode_error(column, value.error())};
  return std::move(value).value();
}

// The columns that a dead-letter row's ready row is made from, found once
// for all the rows of a result.
struct RetriedColumns {
  int job_id, kind, queue, args, priority, run_lease, max_attempts, created_at, unique_key, unique_states, payload;

  static db::DbResult<RetriedColumns> of(const db::QueryResult& result) {
    RetriedColumns c{};
    const std::pair<std::string_view, int*> named[] = {
        {"job_id", &c.job_id},       {"kind", &c.kind},
        {"queue", &c.queue},         {"args", &c.args},
        {"priority", &c.priority},   {"run_lease", &c.run_lease},
        {"max_attempts", &c.max_attempts}, {"created_at", &c.created_at},
        {"unique_key", &c.unique_key},     {"unique_states", &c.unique_states},
        {"payload", &c.payload}};
    for (const auto& [name, index] : named) {
      QEL_TRY_ASSIGN(*index, column_of(result, name));
    }
    return c;
  }

  // The job's ready row as it starts over, its progress dropped; id, run
  // lease, error history and uniqueness rule kept.
  ModelResult<NewReadyEntry> ready_entry(const db::Row& row, Timestamp now) const {
    NewReadyEntry e;
    QEL_TRY_DB_ASSIGN(e.job_id, row.get<std::int64_t>(job_id));
    QEL_TRY_DB_ASSIGN(e.kind, row.get<std::string>(kind));
    QEL_TRY_DB_ASSIGN(e.queue, row.get<std::string>(queue));
    QEL_TRY_DB_ASSIGN(e.args, read_json(row, args));
    QEL_TRY_DB_ASSIGN(e.priority, row.get<std::int16_t>(priority));
    QEL_TRY_DB_ASSIGN(e.run_lease, row.get<std::int64_t>(run_lease));
    QEL_TRY_DB_ASSIGN(e.max_attempts, row.get<std::int16_t>(max_attempts));
    QEL_TRY_DB_ASSIGN(e.created_at, row.get<Timestamp>(created_at));
    QEL_TRY_DB_ASSIGN(e.unique_key, row.get<std::optional<db::Bytes>>(unique_key));
    QEL_TRY_DB_ASSIGN(e.unique_states, row.get<std::optional<std::string>>(unique_states));
    QEL_TRY_DB_ASSIGN(const RawJson stored, read_json(row, payload));
    QEL_TRY_ASSIGN(auto decoded, QueueStoragePayload::from_json(stored));
    decoded.progress.reset();
    e.payload = decoded.to_json();
    QueueStorage::start_over(e, now);
    return e;
  }
};

}  // namespace

std::optional<Timestamp> QueueStorage::keep_future_run_at(std::optional<Timestamp> value) {
  if (value && *value > now_utc()) return value;
  return std::nullopt;
}

ModelResult<std::uint64_t> QueueStorage::bulk_move_failed_to_dlq(db::Executor& tx, const std::optional<std::string>& kind,
                                                                 const std::optional<std::string>& queue,
                                                                 const std::string& reason) const {
  log::target("qel_model::queue_storage")
      ->info("queue_storage.bulk_move_failed_to_dlq kind={} queue={}", describe(kind), describe(queue));
  // The rows go from done_entries to dlq_entries on the server, in one
  // statement of four parameters whatever their number; only what the
  // bookkeeping needs comes back. All of them carry the one dlq_at of this
  // call, and the job keeps its state (failed) and so its unique claim.
  // The deleted rows already hold every column of the count keys and of
  // the claims' lookup, so only the insert reads them through the
  // terminal-row projection: the rows are held once, not once more as
  // projected.
  const Timestamp dlq_at = now_utc();
  // The returned rows carry no statistics, so the planner would sort every
  // moved row for a merge join with the whole ready table read in order.
  // Without merge joins each moved row finds its ready row by an index
  // probe on the job id, in the partition of its own slot.
  QEL_TRY_DB(tx.execute("SET LOCAL enable_mergejoin = off"));
  QEL_TRY_DB_ASSIGN(
      auto moved,
      tx.query(
          fmt::format("WITH deleted AS (DELETE FROM {done} WHERE state = 'failed' AND ($1::text IS NULL OR "
                      "kind = $1) AND ($2::text IS NULL OR queue = $2) RETURNING *), "
                      "filed AS (INSERT INTO {dlq} (job_id, kind, queue, args, state, priority, attempt, "
                      "run_lease, max_attempts, run_at, attempted_at, finalized_at, created_at, unique_key, "
                      "unique_states, payload, dlq_reason, dlq_at, original_run_lease) "
                      "SELECT job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
                      "run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, "
                      "NULLIF(payload, '{{}}'::jsonb), $3, $4, run_lease FROM ({select}) AS terminal), "
                      "claimed AS (SELECT DISTINCT deleted.job_id, deleted.run_lease FROM deleted "
                      "JOIN {claims} AS claims ON claims.job_id = deleted.job_id "
                      "AND claims.run_lease = deleted.run_lease) "
                      // One row per count key, then the attempts that have row claims.
                      "SELECT false AS claim, queue, ready_generation, ready_slot, priority, enqueue_shard, "
                      "(job_id & 255)::smallint AS counter_bucket, count(*) AS moved, NULL::bigint AS job_id, "
                      "NULL::bigint AS run_lease FROM deleted GROUP BY 2, 3, 4, 5, 6, 7 "
                      "UNION ALL SELECT true, NULL, NULL, NULL, NULL, NULL, NULL, NULL, job_id, run_lease "
                      "FROM claimed",
                      fmt::arg("done", qualified("done_entries")), fmt::arg("select", select_terminal_rows("deleted")),
                      fmt::arg("dlq", qualified("dlq_entries")), fmt::arg("claims", qualified("lease_claims"))),
          db::Params().add(kind).add(queue).add(reason).add(dlq_at)));
  QEL_TRY_DB(tx.execute("SET LOCAL enable_mergejoin TO DEFAULT"));
  std::uint64_t n = 0;
  std::vector<AttemptRef> attempts;
  TerminalDeltas deltas;
  for (int i = 0; i < moved.rows(); ++i) {
    const db::Row row = moved.row(i);
    QEL_TRY_DB_ASSIGN(const bool claim, row.get<bool>("claim"));
    if (claim) {
      QEL_TRY_DB_ASSIGN(const auto job_id, row.get<std::int64_t>("job_id"));
      QEL_TRY_DB_ASSIGN(const auto run_lease, row.get<std::int64_t>("run_lease"));
      attempts.emplace_back(job_id, run_lease);
      continue;
    }
    TerminalDeltaKey key;
    QEL_TRY_DB_ASSIGN(key.queue, row.get<std::string>("queue"));
    QEL_TRY_DB_ASSIGN(key.ready_generation, row.get<std::int64_t>("ready_generation"));
    QEL_TRY_DB_ASSIGN(key.ready_slot, row.get<std::int32_t>("ready_slot"));
    QEL_TRY_DB_ASSIGN(key.priority, row.get<std::int16_t>("priority"));
    QEL_TRY_DB_ASSIGN(key.enqueue_shard, row.get<std::int16_t>("enqueue_shard"));
    QEL_TRY_DB_ASSIGN(key.counter_bucket, row.get<std::int16_t>("counter_bucket"));
    QEL_TRY_DB_ASSIGN(const auto count, row.get<std::int64_t>("moved"));
    deltas[key] -= count;
    n += static_cast<std::uint64_t>(count);
  }
  QEL_TRY(close_removed_attempt_claims(tx, std::move(attempts)));
  QEL_TRY(record_terminal_deltas(tx, deltas));
  return n;
}

ModelResult<std::uint64_t> QueueStorage::bulk_retry_from_dlq(db::Executor& tx, const dlq::ListDlqFilter& filter) const {
  log::target("qel_model::queue_storage")
      ->info("queue_storage.bulk_retry_from_dlq kind={} queue={} tag={}", describe(filter.kind), describe(filter.queue),
             describe(filter.tag));
  QEL_TRY_DB_ASSIGN(
      auto deleted,
      tx.query(fmt::format("DELETE FROM {} WHERE ($1::text IS NULL OR kind = $1) AND ($2::text IS NULL OR queue = "
                           "$2) AND ($3::text IS NULL OR payload -> 'tags' ? $3) AND ("
                           "($4::bigint IS NULL AND $5::timestamptz IS NULL) "
                           "OR ($5::timestamptz IS NULL AND job_id < $4) "
                           "OR ($4::bigint IS NULL AND dlq_at < $5) "
                           "OR ((dlq_at, job_id) < ($5, $4))) "
                           "RETURNING job_id, kind, queue, args, priority, run_lease, max_attempts, created_at, "
                           "unique_key, unique_states, COALESCE(payload, '{{}}'::jsonb) AS payload",
                           qualified("dlq_entries")),
               db::Params()
                   .add(filter.kind)
                   .add(filter.queue)
                   .add(filter.tag)
                   .add(filter.before_id)
                   .add(filter.before_dlq_at)));
  if (deleted.empty()) return std::uint64_t{0};
  const Timestamp now = now_utc();
  std::vector<NewReadyEntry> entries;
  std::vector<AttemptRef> attempts;
  std::set<std::string> queue_names;
  entries.reserve(static_cast<std::size_t>(deleted.rows()));
  attempts.reserve(entries.capacity());
  QEL_TRY_DB_ASSIGN(const auto columns, RetriedColumns::of(deleted));
  for (int i = 0; i < deleted.rows(); ++i) {
    QEL_TRY_ASSIGN(auto entry, columns.ready_entry(deleted.row(i), now));
    attempts.emplace_back(entry.job_id, entry.run_lease);
    queue_names.insert(entry.queue);
    entries.push_back(std::move(entry));
  }
  // The dead-letter row was closure evidence for its attempt's receipts;
  // with it gone, a closure row keeps them closed, as other removers do.
  QEL_TRY(close_removed_attempt_claims(tx, std::move(attempts)));
  const auto count = static_cast<std::uint64_t>(entries.size());
  QEL_TRY(enqueue_jobs(tx, std::move(entries), JobState::Failed));

  std::set<std::string> channels;
  for (const std::string& name : queue_names) channels.insert(queue_channel(name));
  const std::vector<std::string> channel_list(channels.begin(), channels.end());
  QEL_TRY_DB(
      tx.query("SELECT pg_notify(channel, '') FROM unnest($1::text[]) AS channel", db::Params().add(channel_list)));
  return count;
}

ModelResult<std::uint64_t> QueueStorage::bulk_move_failed_to_dlq(db::Pool& pool, const std::optional<std::string>& kind,
                                                                 const std::optional<std::string>& queue,
                                                                 const std::string& reason) const {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_ASSIGN(auto moved, bulk_move_failed_to_dlq(tx, kind, queue, reason));
  QEL_TRY_DB(tx.commit());
  return moved;
}

ModelResult<std::uint64_t> QueueStorage::bulk_retry_from_dlq(db::Pool& pool, const dlq::ListDlqFilter& filter) const {
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_ASSIGN(auto retried, bulk_retry_from_dlq(tx, filter));
  QEL_TRY_DB(tx.commit());
  return retried;
}

}  // namespace qel::queue_storage
