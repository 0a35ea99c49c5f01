// Moving failed jobs into the dead-letter queue and retrying them out of it
// in bulk, each in one transaction of its own. Rows travel as one array per
// column, so a call of any size is a fixed number of statements.
#include <fmt/format.h>

#include <set>

#include "db/transaction.h"
#include "dlq/dlq_row.h"
#include "queue_storage/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage/unnest_rows.h"
#include "util/log.h"

namespace qel::queue_storage {
namespace {

std::optional<std::string> stored_payload(const RawJson& payload) {
  if (raw_json::is_null(payload) || raw_json::is_empty_object(payload)) return std::nullopt;
  return payload.text();
}

std::string describe(const std::optional<std::string>& value) { return value ? *value : std::string("None"); }

}  // namespace

std::optional<Timestamp> QueueStorage::keep_future_run_at(std::optional<Timestamp> value) {
  if (value && *value > now_utc()) return value;
  return std::nullopt;
}

ModelResult<std::uint64_t> QueueStorage::bulk_move_failed_to_dlq(db::Pool& pool, const std::optional<std::string>& kind,
                                                                 const std::optional<std::string>& queue,
                                                                 const std::string& reason) const {
  log::target("qel_model::queue_storage")
      ->info("queue_storage.bulk_move_failed_to_dlq kind={} queue={}", describe(kind), describe(queue));
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_DB_ASSIGN(
      auto deleted,
      tx.query(fmt::format("WITH deleted AS (DELETE FROM {} WHERE state = 'failed' AND ($1::text IS NULL OR kind = "
                           "$1) AND ($2::text IS NULL OR queue = $2) RETURNING *) {}",
                           qualified("done_entries"), select_terminal_rows("deleted")),
               db::Params().add(kind).add(queue)));
  std::vector<DoneEntry> rows;
  rows.reserve(static_cast<std::size_t>(deleted.rows()));
  for (int i = 0; i < deleted.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, DoneEntry::from_row(deleted.row(i)));
    rows.push_back(std::move(row));
  }
  if (rows.empty()) {
    QEL_TRY_DB(tx.commit());
    return std::uint64_t{0};
  }
  QEL_TRY(close_removed_terminal_claims(tx, rows));
  QEL_TRY(record_removed_terminal_rows(tx, terminal_delta_keys(rows)));

  // The job keeps its state (failed) and so its unique claim, if it has one.
  const Timestamp dlq_at = now_utc();
  const std::size_t n = rows.size();
  std::vector<std::int64_t> job_ids, run_leases;
  std::vector<std::string> kinds, queues;
  std::vector<std::optional<std::string>> args, payloads, unique_states;
  std::vector<std::int16_t> priorities, attempts, max_attempts;
  std::vector<Timestamp> run_ats, finalized_ats, created_ats;
  std::vector<std::optional<Timestamp>> attempted_ats;
  std::vector<std::optional<db::Bytes>> unique_keys;
  for (DoneEntry& r : rows) {
    job_ids.push_back(r.job_id);
    kinds.push_back(std::move(r.kind));
    queues.push_back(std::move(r.queue));
    args.push_back(r.args.text());
    priorities.push_back(r.priority);
    attempts.push_back(r.attempt);
    run_leases.push_back(r.run_lease);
    max_attempts.push_back(r.max_attempts);
    run_ats.push_back(r.run_at);
    attempted_ats.push_back(r.attempted_at);
    finalized_ats.push_back(r.finalized_at);
    created_ats.push_back(r.created_at);
    unique_keys.push_back(std::move(r.unique_key));
    unique_states.push_back(std::move(r.unique_states));
    payloads.push_back(stored_payload(r.payload));
  }
  UnnestRows values(n);
  values.column(job_ids).column(kinds).column(queues).text_column(args, "jsonb");
  values.text_column(std::vector<std::optional<std::string>>(n, std::string(job_state::as_str(JobState::Failed))),
                     "qel.job_state");
  values.column(priorities).column(attempts).column(run_leases).column(max_attempts).column(run_ats);
  values.column(attempted_ats).column(finalized_ats).column(created_ats).column(unique_keys).column(unique_states);
  values.text_column(payloads, "jsonb").constant(reason).constant(dlq_at);
  // original_run_lease is the attempt's run lease.
  values.column(run_leases);
  QEL_TRY_DB(tx.execute(
      fmt::format("INSERT INTO {} (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
                  "run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, payload, dlq_reason, "
                  "dlq_at, original_run_lease) {}",
                  qualified("dlq_entries"), values.select()),
      values.params()));
  QEL_TRY_DB(tx.commit());
  return static_cast<std::uint64_t>(n);
}

ModelResult<std::uint64_t> QueueStorage::bulk_retry_from_dlq(db::Pool& pool, const dlq::ListDlqFilter& filter) const {
  log::target("qel_model::queue_storage")
      ->info("queue_storage.bulk_retry_from_dlq kind={} queue={} tag={}", describe(filter.kind), describe(filter.queue),
             describe(filter.tag));
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(pool));
  QEL_TRY_DB_ASSIGN(
      auto deleted,
      tx.query(fmt::format("DELETE FROM {} WHERE ($1::text IS NULL OR kind = $1) AND ($2::text IS NULL OR queue = "
                           "$2) AND ($3::text IS NULL OR payload -> 'tags' ? $3) AND ("
                           "($4::bigint IS NULL AND $5::timestamptz IS NULL) "
                           "OR ($5::timestamptz IS NULL AND job_id < $4) "
                           "OR ($4::bigint IS NULL AND dlq_at < $5) "
                           "OR ((dlq_at, job_id) < ($5, $4))) "
                           "RETURNING job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
                           "run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, "
                           "COALESCE(payload, '{{}}'::jsonb) AS payload, dlq_reason, dlq_at, original_run_lease",
                           qualified("dlq_entries")),
               db::Params()
                   .add(filter.kind)
                   .add(filter.queue)
                   .add(filter.tag)
                   .add(filter.before_id)
                   .add(filter.before_dlq_at)));
  if (deleted.empty()) {
    QEL_TRY_DB(tx.commit());
    return std::uint64_t{0};
  }
  const Timestamp now = now_utc();
  std::vector<NewReadyEntry> entries;
  std::vector<AttemptRef> attempts;
  std::set<std::string> queue_names;
  entries.reserve(static_cast<std::size_t>(deleted.rows()));
  for (int i = 0; i < deleted.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto row, dlq::DlqRow::from_row(deleted.row(i)));
    QEL_TRY_ASSIGN(auto payload, QueueStoragePayload::from_json(row.payload));
    payload.progress.reset();
    attempts.emplace_back(row.job_id, row.run_lease);
    queue_names.insert(row.queue);
    std::string queue = row.queue;
    const std::int16_t priority = row.priority;
    entries.push_back(dlq_row_into_ready(std::move(row), std::move(queue), priority, now, payload.to_json()));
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
  QEL_TRY_DB(tx.commit());
  return count;
}

}  // namespace qel::queue_storage
