#include "dlq/actions.h"

#include <fmt/format.h>

#include "db/transaction.h"
#include "dlq/dlq.h"
#include "dlq/internal/engine.h"
#include "dlq/internal/filter_sql.h"
#include "queue_storage/raw_json.h"

namespace qel::dlq {
namespace {

using queue_storage::QueueStorage;

// Characters as PostgreSQL's length() counts them in UTF-8: code points.
size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

ModelResult<void> require_filter(const ListDlqFilter& filter, bool allow_all, std::string_view operation) {
  if (allow_all || filter.kind || filter.queue || filter.tag) return {};
  return Err{ModelError::Validation{fmt::format(
      "{} requires at least one of kind, queue, or tag (or allow_all=true)", operation)}};
}

// A row being retried: what it takes back out of the dead-letter queue,
// unique_states included, so that the job keeps its uniqueness rule.
constexpr const char* kRetryColumns =
    "job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
    "finalized_at, created_at, unique_key, unique_states, COALESCE(payload, '{}'::jsonb) AS payload, dlq_reason, "
    "dlq_at, original_run_lease";

// Empty payloads are stored as NULL, as every writer of the substrate does.
std::optional<RawJson> stored_payload(const RawJson& payload) {
  if (queue_storage::raw_json::is_empty_object(payload)) return std::nullopt;
  return payload;
}

ModelResult<void> insert_deferred(db::Executor& db, const QueueStorage& storage,
                                  const queue_storage::DeferredEntry& d) {
  QEL_TRY_DB(db.execute(
      fmt::format("INSERT INTO {} (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
                  "run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, payload) "
                  "VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, $11, $12, $13, $14, $15, $16)",
                  storage.qualified("deferred_jobs")),
      db::Params()
          .add(d.job_id)
          .add(d.kind)
          .add(d.queue)
          .add(d.args)
          .add(job_state::bind(d.state))
          .add(d.priority)
          .add(d.attempt)
          .add(d.run_lease)
          .add(d.max_attempts)
          .add(d.run_at)
          .add(d.attempted_at)
          .add(d.finalized_at)
          .add(d.created_at)
          .add(d.unique_key)
          .add(d.unique_states)
          .add(stored_payload(d.payload))));
  return {};
}

}  // namespace

ModelResult<void> validate_overrides(const DlqRetryOverrides& overrides) {
  if (overrides.queue && char_count(*overrides.queue) > 200) {
    return Err{ModelError::Validation{"queue name length must be <= 200 characters"}};
  }
  if (overrides.priority && (*overrides.priority < 1 || *overrides.priority > 4)) {
    return Err{ModelError::Validation{"priority must be between 1 and 4"}};
  }
  return {};
}

namespace {

// A retried row: the job as it came back, and the queue the row was in.
struct Retried {
  JobRow job;
  std::string from_queue;
};

ModelResult<std::optional<Retried>> retry_row(db::Executor& tx, const QueueStorage& storage, std::int64_t job_id,
                                              const DlqRetryOverrides& overrides) {
  // The row lock of the delete serialises two retries of one id: the second
  // finds no row.
  QEL_TRY_DB_ASSIGN(auto deleted, tx.query(fmt::format("DELETE FROM {} WHERE job_id = $1 RETURNING {}",
                                                       storage.qualified("dlq_entries"), kRetryColumns),
                                           db::Params().add(job_id)));
  if (deleted.empty()) return std::optional<Retried>{};
  QEL_TRY_DB_ASSIGN(auto row, DlqRow::from_row(deleted.row(0)));
  std::string from_queue = row.queue;
  const std::string queue = overrides.queue.value_or(row.queue);
  const std::int16_t priority = overrides.priority.value_or(row.priority);
  QEL_TRY_ASSIGN(auto decoded, queue_storage::QueueStoragePayload::from_json(row.payload));
  decoded.progress.reset();
  const RawJson payload = decoded.to_json();
  // The dead-letter row was closure evidence for its attempt's receipts;
  // with it gone, a closure row keeps them closed.
  QEL_TRY(storage.close_removed_attempt_claims(tx, {{row.job_id, row.run_lease}}));

  JobRow job;
  if (const auto run_at = QueueStorage::keep_future_run_at(overrides.run_at)) {
    auto deferred = QueueStorage::dlq_row_into_deferred(std::move(row), queue, priority, *run_at, payload);
    QEL_TRY(storage.sync_unique_claim(tx, deferred.job_id, deferred.unique_key, deferred.unique_states,
                                      JobState::Failed, JobState::Scheduled));
    QEL_TRY(insert_deferred(tx, storage, deferred));
    QEL_TRY_ASSIGN(job, QueueStorage::deferred_row_into_job(std::move(deferred)));
  } else {
    const Timestamp now = now_utc();
    // The ready job reads back as a deferred row would that is due now and
    // available: the same fields, without a finalized_at.
    auto as_job = QueueStorage::dlq_row_into_deferred(row, queue, priority, now, payload);
    as_job.state = JobState::Available;
    QEL_TRY_ASSIGN(job, QueueStorage::deferred_row_into_job(std::move(as_job)));
    // enqueue_jobs moves the uniqueness claim from failed to available.
    QEL_TRY(storage.enqueue_jobs(tx, {QueueStorage::dlq_row_into_ready(std::move(row), queue, priority, now, payload)},
                                 JobState::Failed));
    QEL_TRY(storage.notify_queues(tx, queue));
  }
  return std::optional(Retried{std::move(job), std::move(from_queue)});
}

std::optional<std::string_view> view(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::string_view(*text);
}

}  // namespace

// on_queue_storage commits before it returns, so what is counted here was
// committed.
ModelResult<std::optional<JobRow>> retry_from_dlq(db::Pool& pool, std::int64_t job_id,
                                                  const DlqRetryOverrides& overrides, const Metrics& metrics) {
  QEL_TRY(validate_overrides(overrides));
  QEL_TRY_ASSIGN(auto retried, on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
                   return retry_row(tx, storage, job_id, overrides);
                 }));
  if (!retried) return std::optional<JobRow>{};
  metrics.record_dlq_retried(retried->from_queue, 1);
  return std::optional(std::move(retried->job));
}

ModelResult<std::uint64_t> bulk_retry_from_dlq(db::Pool& pool, const ListDlqFilter& filter, bool allow_all,
                                               const Metrics& metrics) {
  QEL_TRY(require_filter(filter, allow_all, "bulk_retry_from_dlq"));
  QEL_TRY_ASSIGN(const auto count, on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
                   return storage.bulk_retry_from_dlq(tx, filter);
                 }));
  if (count > 0) metrics.record_dlq_retried(view(filter.queue), count);
  return count;
}

ModelResult<std::uint64_t> bulk_move_failed_to_dlq(db::Pool& pool, const std::optional<std::string>& kind,
                                                   const std::optional<std::string>& queue, const std::string& reason,
                                                   bool allow_all, const Metrics& metrics) {
  if (!allow_all && !kind && !queue) {
    return Err{ModelError::Validation{
        "bulk_move_failed_to_dlq requires at least one of kind or queue (or allow_all=true)"}};
  }
  QEL_TRY_ASSIGN(const auto count, on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
                   return storage.bulk_move_failed_to_dlq(tx, kind, queue, reason);
                 }));
  if (count > 0) metrics.record_dlq_moved(view(kind), view(queue), reason, count);
  return count;
}

namespace {

// What a purge deleted: the number of rows, and the queue of the newest
// (the one a single-row purge names; nothing when none was deleted).
struct Purged {
  std::uint64_t count = 0;
  std::optional<std::string> newest_queue;
};

// Deletes the rows that `conditions` select and releases the uniqueness
// claims they held, in one transaction whatever their number.
ModelResult<Purged> purge_where(db::Executor& tx, const QueueStorage& storage, std::string_view conditions,
                                const db::Params& params) {
  // Deletes, claim releases and the count in one statement, whatever the
  // number of rows: a row releases its key when its unique states hold the
  // state it is in (failed, for rows moved in here), and only the job's own
  // claim. What comes back is the count and the attempts that have row
  // claims, whose evidence the rows were.
  QEL_TRY_DB_ASSIGN(
      auto result,
      tx.query(fmt::format(
                   "WITH deleted AS (DELETE FROM {dlq} WHERE {conditions} "
                   "RETURNING job_id, queue, dlq_at, state, run_lease, unique_key, unique_states), "
                   "released AS (DELETE FROM qel.job_unique_claims AS held USING deleted "
                   "WHERE deleted.unique_key IS NOT NULL AND held.unique_key = deleted.unique_key "
                   "AND held.job_id = deleted.job_id AND substr(deleted.unique_states, "
                   "array_position(enum_range(NULL::qel.job_state), deleted.state), 1) = '1' "
                   "RETURNING held.job_id), "
                   "claimed AS (SELECT DISTINCT deleted.job_id, deleted.run_lease FROM deleted "
                   "JOIN {claims} AS claims ON claims.job_id = deleted.job_id "
                   "AND claims.run_lease = deleted.run_lease) "
                   "SELECT false AS claim, (SELECT count(*) FROM deleted) AS purged, "
                   "(SELECT queue FROM deleted ORDER BY dlq_at DESC LIMIT 1) AS queue, NULL::bigint AS job_id, "
                   "NULL::bigint AS run_lease "
                   "UNION ALL SELECT true, NULL, NULL, job_id, run_lease FROM claimed",
                   fmt::arg("dlq", storage.qualified("dlq_entries")), fmt::arg("conditions", conditions),
                   fmt::arg("claims", storage.qualified("lease_claims"))),
               params));
  Purged purged;
  std::vector<queue_storage::AttemptRef> attempts;
  for (int i = 0; i < result.rows(); ++i) {
    const db::Row row = result.row(i);
    QEL_TRY_DB_ASSIGN(const bool claim, row.get<bool>("claim"));
    if (!claim) {
      QEL_TRY_DB_ASSIGN(const auto count, row.get<std::int64_t>("purged"));
      purged.count = static_cast<std::uint64_t>(count);
      QEL_TRY_DB_ASSIGN(purged.newest_queue, row.get<std::optional<std::string>>("queue"));
      continue;
    }
    QEL_TRY_DB_ASSIGN(const auto job_id, row.get<std::int64_t>("job_id"));
    QEL_TRY_DB_ASSIGN(const auto run_lease, row.get<std::int64_t>("run_lease"));
    attempts.emplace_back(job_id, run_lease);
  }
  QEL_TRY(storage.close_removed_attempt_claims(tx, std::move(attempts)));
  return purged;
}

}  // namespace

ModelResult<std::uint64_t> purge_dlq(db::Pool& pool, const ListDlqFilter& filter, bool allow_all,
                                     const Metrics& metrics) {
  QEL_TRY(require_filter(filter, allow_all, "purge_dlq"));
  QEL_TRY_ASSIGN(const auto purged, on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
                   return purge_where(tx, storage, kFilterConditions, filter_params(filter));
                 }));
  if (purged.count > 0) metrics.record_dlq_purged(view(filter.queue), purged.count);
  return purged.count;
}

ModelResult<bool> purge_dlq_entry(db::Pool& pool, std::int64_t job_id, const Metrics& metrics) {
  QEL_TRY_ASSIGN(const auto purged, on_queue_storage(pool, [&](db::Transaction& tx, const QueueStorage& storage) {
                   return purge_where(tx, storage, "job_id = $1", db::Params().add(job_id));
                 }));
  if (purged.count == 0) return false;
  metrics.record_dlq_purged(view(purged.newest_queue), 1);
  return true;
}

}  // namespace qel::dlq
