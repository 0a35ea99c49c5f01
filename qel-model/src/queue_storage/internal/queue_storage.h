// QueueStorage: the handle on one substrate schema, through which every
// statement against it runs. The handle owns no connection: each operation
// runs on the caller's executor, and the building blocks (lanes, enqueue,
// unique claims, notifications, terminal rows, lease clean-up, receipt
// closures, count deltas) never begin, commit, roll back or retry; the
// caller composes them into one transaction. Only prepare_schema and
// rebuild_terminal_counters open a transaction of their own.
//
// Thread safety: a handle may be used by several threads at once. The
// configuration, schema and SQL are constant after construction (the SQL
// is rendered once per schema name and shared by every handle on that
// schema, as routing builds a handle per operation); the shard-count
// map and the set of ensured lanes are each guarded by their own mutex,
// held for one lookup, insertion or removal and never across a round trip;
// the shard counter is atomic. The caches are hints that the database
// confirms before they are relied on.
#pragma once

#include <atomic>
#include <compare>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_state.h"
#include "job/job_row.h"
#include "queue_storage/dlq_row.h"
#include "queue_storage/internal/current_attempt.h"
#include "queue_storage/internal/cursor_advance.h"
#include "queue_storage/internal/finished_lease.h"
#include "queue_storage/internal/job_rows.h"
#include "queue_storage/internal/new_ready_entry.h"
#include "queue_storage/internal/payload.h"
#include "queue_storage/internal/records.h"
#include "queue_storage/internal/terminal_deltas.h"
#include "queue_storage/internal/terminal_rows.h"

namespace qel::queue_storage {

// A statement's job ids ($1, bigint[]) as an init plan: the planner neither
// weighs each of thousands of ids nor joins them row by row to every
// partition, and each partition's job index reads the whole array in one
// scan. kIdsAtOnce is the right side of `job_id = `.
inline constexpr std::string_view kIdArray = "CAST((SELECT $1::bigint[]) AS bigint[])";
inline constexpr std::string_view kIdsAtOnce = "ANY(CAST((SELECT $1::bigint[]) AS bigint[]))";

// The slot configuration of a substrate. Default-constructed it holds the
// defaults (qel, 16, 8, 8, 1, receipts on).
struct QueueStorageConfig {
  std::string schema = "qel";
  std::uint32_t queue_slot_count = 16;
  std::uint32_t lease_slot_count = 8;
  std::uint32_t claim_slot_count = 8;
  // Stripes per logical queue: mail#0 .. mail#n-1 hold the jobs of mail.
  std::uint32_t queue_stripe_count = 1;
  bool lease_claim_receipts = true;
};

// A lane: (queue, priority, enqueue shard); queue names compare byte-wise.
struct LaneKey {
  std::string queue;
  std::int16_t priority = 0;
  std::int16_t enqueue_shard = 0;
  auto operator<=>(const LaneKey&) const = default;
};

// An attempt: (job_id, run_lease).
using AttemptRef = std::pair<std::int64_t, std::int64_t>;

class QueueStorage {
 public:
  // Validates the configuration (slot counts, the default schema's fixed
  // shape, the schema name as an identifier) and builds the handle with
  // empty caches. Every failure is a Validation error.
  static ModelResult<QueueStorage> create(QueueStorageConfig config);
  // The default counts with the given schema.
  static ModelResult<QueueStorage> for_schema(std::string schema);

  const QueueStorageConfig& config() const { return config_; }
  // The schema name as configured (not quoted): the text of lock keys and
  // messages.
  const std::string& schema() const { return config_.schema; }
  // A table of the substrate as SQL text: the quoted schema, a full stop and
  // the table name.
  std::string qualified(std::string_view table) const;
  // The SQL condition that the lease_claims row under `alias` is closed: its
  // own fence, a closure row, a closure batch covering its receipt, or a
  // terminal, deferred or dead-letter row of its attempt. `closures` and
  // `done` replace lease_claim_closures and done_entries as the source of
  // those rows where the caller has already narrowed them (to one job).
  std::string claim_closed_predicate(std::string_view alias, std::string_view closures = {},
                                     std::string_view done = {}) const;
  // Which trace of a job is its current attempt, rendered for this schema.
  const CurrentAttemptRule& current_attempt() const;

  // ---- Lanes and stripes ----
  // Makes sure the lane's registry rows and sequences exist. A lane this
  // handle ensured before costs one existence check.
  ModelResult<void> ensure_lane(db::Executor& db, std::string_view queue, std::int16_t priority,
                                std::int16_t enqueue_shard) const;
  // Creates the lane idempotently under its transaction-scoped lane lock.
  ModelResult<void> create_lane(db::Executor& db, std::string_view queue, std::int16_t priority,
                                std::int16_t enqueue_shard) const;
  // The physical queue names holding the jobs of a logical queue.
  std::vector<std::string> stripe_names(std::string_view queue) const;
  // The logical queue of a physical name (a part of `name`).
  std::string_view logical_queue(std::string_view name) const;

  // ---- Enqueue ----
  // Writes the jobs as ready rows of the current queue slot, numbered per
  // lane, with their segments and unique claims (for the move from
  // `previous_state` to available). Holds the shared routing lock until the
  // caller's commit, so a storage transition cannot strand the jobs.
  // Returns the number of jobs; the caller commits and then notifies.
  ModelResult<std::int64_t> enqueue_jobs(db::Executor& db, std::vector<NewReadyEntry> jobs,
                                         JobState previous_state) const;
  // The queue ring's current slot and generation (a plain read, no lock).
  ModelResult<RingPosition> ring_state(db::Executor& db) const;

  // ---- Unique claims and notifications ----
  // Takes or gives up the job's claim on its unique key for the move from
  // `previous` to `next`; a key held by another job is UniqueConflict.
  ModelResult<void> sync_unique_claim(db::Executor& db, std::int64_t job_id, const std::optional<db::Bytes>& unique_key,
                                      const std::optional<std::string>& unique_states, std::optional<JobState> previous,
                                      std::optional<JobState> next) const;
  // Wakes the workers of the queue's logical channel, at the caller's commit.
  ModelResult<void> notify_queues(db::Executor& db, std::optional<std::string_view> queue) const;
  // The same for every queue of the list, each channel once, in one statement.
  ModelResult<void> notify_queue_list(db::Executor& db, const std::vector<std::string>& queues) const;
  // The channel of a physical queue name: "qel:" and its logical queue, cut
  // to PostgreSQL's 63 bytes on a character boundary as LISTEN cuts it.
  std::string queue_channel(std::string_view queue) const;

  // ---- Payload ----
  // Decodes strictly, replaces progress when one is given, and writes back.
  static ModelResult<RawJson> reencode_payload(const RawJson& payload, std::optional<RawJson> progress);

  // ---- Terminal rows ----
  // Writes terminal rows (narrow when a leased attempt ends, full otherwise),
  // moves their unique claims from `from_state` and records their deltas.
  ModelResult<void> insert_done_entries(db::Executor& db, const std::vector<DoneEntry>& entries,
                                        JobState from_state) const;
  // "SELECT <projection> FROM <deleted> AS done LEFT JOIN <ready_entries> AS
  // ready ON ...": reads deleted done_entries rows (a CTE of RETURNING *) as
  // complete DoneEntry rows, filled from their ready rows as terminal_jobs
  // fills them.
  std::string select_terminal_rows(std::string_view deleted_cte) const;

  // ---- Finishing leases ----
  // The clean-up after the caller deleted lease rows: reads their ready rows,
  // deletes their attempt state, closes their still-open receipts as rescue.
  ModelResult<std::vector<FinishedLease>> finish_leases(db::Executor& db, std::vector<DeletedLease> leases) const;

  // ---- Receipt claims and closures ----
  // Per-attempt completion locks, each distinct key once, in ascending key order.
  ModelResult<void> lock_receipt_completions(db::Executor& db, std::vector<AttemptRef> refs) const;
  // Closes the open receipts of the attempts with `outcome` (receipts mode only).
  ModelResult<void> close_receipt_claims(db::Executor& db, std::vector<AttemptRef> refs,
                                         std::string_view outcome) const;
  // Keeps the row claims of attempts whose terminal rows are being deleted
  // closed, with terminal_removed (receipts mode only).
  ModelResult<void> close_removed_terminal_claims(db::Executor& db, const std::vector<DoneEntry>& rows) const;
  // The same for attempts whose dead-letter row is being deleted.
  ModelResult<void> close_removed_attempt_claims(db::Executor& db, std::vector<AttemptRef> refs) const;

  // ---- Terminal-count deltas ----
  ModelResult<void> record_terminal_deltas(db::Executor& db, const TerminalDeltas& deltas) const;
  // Minus one per key (one key per removed terminal row).
  ModelResult<void> record_removed_terminal_rows(db::Executor& db, const std::vector<TerminalDeltaKey>& keys) const;
  static std::vector<TerminalDeltaKey> terminal_delta_keys(const std::vector<DoneEntry>& rows);

  // ---- Jobs: lookup, cancel, retry ----
  // The row that describes the job's current attempt, chosen among every
  // trace the job has in the substrate; nothing when it has none. Reads
  // only, no lock; one statement, so every source is read in one snapshot.
  ModelResult<std::optional<JobRow>> find_job(db::Executor& db, std::int64_t job_id) const;
  // find_job's statement, for a caller that sends it along with others
  // (`params` holds the job id), and the reading of its answer.
  db::Statement find_job_read(const db::Params& params) const;
  static ModelResult<std::optional<JobRow>> found_job(const db::QueryResult& result);
  // find_job of each of `job_ids` in one statement: the rows of the jobs
  // that have any trace, in ascending id order, each the row find_job gives.
  ModelResult<std::vector<JobRow>> find_jobs(db::Executor& db, const std::vector<std::int64_t>& job_ids) const;

  struct CancelledJob {
    JobRow job;
    // Present when a waiting ready row was tombstoned: move the lane's
    // claim cursor past it after the caller's commit.
    std::optional<ClaimCursorAdvance> advance;
  };
  // Ends the job where it is, on the caller's transaction; nothing when it
  // has no cancellable row. A running job's worker hears "qel:cancel" at
  // the caller's commit.
  ModelResult<std::optional<CancelledJob>> cancel_job(db::Executor& db, std::int64_t job_id) const;
  // cancel_job of every one of `job_ids` (distinct) on the caller's
  // transaction, in a fixed number of statements whatever their number: the
  // cancelled jobs in the order of `job_ids`.
  //
  // With `waiting_only`, a job that runs (a running lease, or a receipt
  // alone) is left as it is, even when a claim takes its waiting row
  // between the read and the lock: what a drain ends, as the canonical
  // drain re-checks each row's state under its lock.
  ModelResult<std::vector<CancelledJob>> cancel_set(db::Executor& db, const std::vector<std::int64_t>& job_ids,
                                                    bool waiting_only = false) const;
  // The jobs of `queue` that may be waiting, in ascending id order: the
  // ready rows at or after their lane's claim cursor, the deferred rows and
  // the leases waiting for a callback. Read from that queue's lanes and rows
  // alone, so a drain costs what its queue holds, not what the substrate
  // holds; cancel_set decides on each of them.
  ModelResult<std::vector<std::int64_t>> queue_waiting_candidates(db::Executor& db, const std::string& queue) const;
  // Cancels each distinct id once, in the given order, in one transaction
  // of its own; then moves the claim cursors.
  ModelResult<std::vector<JobRow>> cancel_jobs(db::Pool& pool, const std::vector<std::int64_t>& job_ids) const;
  ModelResult<void> notify_cancel(db::Executor& db, std::int64_t job_id, std::int64_t run_lease) const;
  // One notification per attempt, in one statement.
  ModelResult<void> notify_cancels(db::Executor& db, const std::vector<AttemptRef>& told) const;
  // Best effort after commit: three attempts, then a warning; never fails.
  void advance_claim_cursors(db::Pool& pool, const std::vector<ClaimCursorAdvance>& advances) const;
  // The same on an idle session the caller keeps.
  void advance_claim_cursors(db::Connection& session, const std::vector<ClaimCursorAdvance>& advances) const;
  static std::vector<ClaimCursorAdvance> merge_cursor_advances(const std::vector<ClaimCursorAdvance>& advances);

  // Puts a waiting or failed/cancelled job back as a fresh ready job, on
  // the caller's transaction; nothing when the job is in no such state.
  ModelResult<std::optional<JobRow>> retry_job(db::Executor& db, std::int64_t job_id) const;
  // retry_job of every one of `job_ids` (distinct) on the caller's
  // transaction, in a fixed number of statements: ascending job id.
  ModelResult<std::vector<JobRow>> retry_set(db::Executor& db, const std::vector<std::int64_t>& job_ids) const;
  struct RetriedJobs {
    std::vector<JobRow> jobs;  // ascending job id
    std::uint64_t distinct_ids = 0;
  };
  ModelResult<RetriedJobs> retry_jobs(db::Pool& pool, const std::vector<std::int64_t>& job_ids) const;

  // ---- Dead-letter moves ----
  // Moves every failed terminal row matching the filters into dlq_entries,
  // on the caller's transaction. Returns the number moved.
  ModelResult<std::uint64_t> bulk_move_failed_to_dlq(db::Executor& tx, const std::optional<std::string>& kind,
                                                     const std::optional<std::string>& queue,
                                                     const std::string& reason) const;
  // Re-enqueues every dead-letter entry the filter selects (limit is not
  // used), on the caller's transaction, and wakes their queues at its commit.
  ModelResult<std::uint64_t> bulk_retry_from_dlq(db::Executor& tx, const ListDlqFilter& filter) const;
  // Each of the two in one transaction of its own.
  ModelResult<std::uint64_t> bulk_move_failed_to_dlq(db::Pool& pool, const std::optional<std::string>& kind,
                                                     const std::optional<std::string>& queue,
                                                     const std::string& reason) const;
  ModelResult<std::uint64_t> bulk_retry_from_dlq(db::Pool& pool, const ListDlqFilter& filter) const;
  // The time itself when it lies strictly after now.
  static std::optional<Timestamp> keep_future_run_at(std::optional<Timestamp> value);

  // ---- Substrate rows as job rows ----
  static ModelResult<JobRow> ready_row_into_job(JobFields row);
  static ModelResult<JobRow> deferred_row_into_job(DeferredEntry row);
  static ModelResult<JobRow> merge_callback_result(LeasedJobRow row);
  static ModelResult<JobRow> lease_row_into_job(DoneEntry row);
  static ModelResult<JobRow> dlq_row_into_job(DlqRow row);
  static DoneEntry ready_entry_into_done(ReadyEntry row, JobState state, Timestamp finalized_at, RawJson payload);
  static DoneEntry lease_into_done(FinishedLease lease, JobState state, Timestamp finalized_at, RawJson payload);
  static NewReadyEntry finished_lease_into_ready(FinishedLease lease, Timestamp run_at, RawJson payload);
  static NewReadyEntry dlq_row_into_ready(DlqRow row, std::string queue, std::int16_t priority,
                                          Timestamp run_at, RawJson payload);
  // What a retried job starts over with: no attempt made, none recorded,
  // due at `run_at`.
  static void start_over(JobFields& job, Timestamp run_at);
  static DeferredEntry dlq_row_into_deferred(DlqRow row, std::string queue, std::int16_t priority,
                                             Timestamp run_at, RawJson payload);

  // ---- Installing and counters ----
  // Installs or refreshes the substrate in one transaction of its own, under
  // the schema's install lock.
  ModelResult<void> prepare_schema(db::Pool& pool) const;
  // The install on the caller's transaction: clean-up of older shapes, the
  // installer, the receipt-plane fill factor, and the copy-back of moved
  // claim tables.
  ModelResult<void> install_substrate(db::Executor& db) const;
  // DROP SCHEMA IF EXISTS ... CASCADE of the configured schema, on the
  // caller's transaction. Whether the schema may go is the caller's decision.
  ModelResult<void> drop_schema(db::Executor& db) const;
  // Recounts the live terminal counts from done_entries in a transaction of
  // its own and marks them trusted. Returns the number of counter rows.
  ModelResult<std::int64_t> rebuild_terminal_counters(db::Pool& pool) const;
  ModelResult<std::int64_t> rebuild_terminal_counters_locked(db::Executor& db) const;

 private:
  // Guarded state, apart from the handle so that the handle can move.
  struct Caches {
    std::mutex shards_mu;
    std::map<std::string, std::int16_t, std::less<>> enqueue_shards_cache;  // guarded by shards_mu
    std::mutex lanes_mu;
    std::set<LaneKey> ensured_lanes;  // guarded by lanes_mu
    std::atomic<std::uint16_t> enqueue_shard_cursor{0};
  };

  QueueStorage(QueueStorageConfig config, std::string sql_schema);

  bool lane_known(const LaneKey& key) const;
  void remember_lane(LaneKey key) const;
  void forget_lane(const LaneKey& key) const;
  ModelResult<std::int16_t> enqueue_shards(db::Executor& db, const std::string& queue) const;
  // The rescue closure of finish_leases: every still-open receipt of the
  // attempts is closed with the outcome rescue.
  ModelResult<void> rescue_open_receipts(db::Executor& db, const std::vector<AttemptRef>& refs) const;
  // The batch items of the attempts in `refs` that no closure row or closure
  // batch of their claim slot covers; with `terminal_rows_close`, also none
  // whose attempt has a terminal, deferred or dead-letter row.
  std::string open_batch_items_sql(bool terminal_rows_close) const;
  std::string closure_batches_cte(std::string_view source, std::string_view outcome) const;
  std::string mark_closed_cte() const;
  // The handle's SQL that depends on the schema alone.
  struct Statements {
    CurrentAttemptRule current_attempt;
    std::string find_job;
    std::string find_jobs;
    std::string open_receipts;
    std::string waiting_rows;
    std::string queue_waiting_candidates;
    // By claim mode: receipts (an attempt batch marks every claimed row)
    // and direct (a claimed row's later attempt is written at once).
    std::string tombstone_waiting_receipts;
    std::string tombstone_waiting_direct;
  };
  // The one statement of find_job (or, `many`, of find_jobs): the rows of
  // every place a job can be, source by source.
  std::string find_job_statement(const CurrentAttemptRule& rule, bool many) const;
  // The rows of terminal_jobs, read from `done` in place of done_entries,
  // `ready` in place of ready_entries and `batches` in place of
  // receipt_completion_batches (row sets already narrowed by the caller).
  std::string terminal_jobs_of(std::string_view done, std::string_view ready, std::string_view batches) const;
  // Cancelling: the newest cancellable receipt of each job of $1 (a
  // bigint[]); those jobs' waiting ready rows, read unlocked, and the rows
  // found tombstoned under the heads' locks unless a claim or a cancel took
  // them since (a check by key, `receipts` the claim mode); and the cancel
  // of those receipts' attempts, which adds the cancelled jobs to
  // `cancelled` and returns the attempts to notify.
  std::string open_receipts_statement(const CurrentAttemptRule& rule) const;
  std::string waiting_rows_statement(const CurrentAttemptRule& rule) const;
  std::string queue_waiting_candidates_statement() const;
  std::string tombstone_waiting_statement(const CurrentAttemptRule& rule, bool receipts) const;
  ModelResult<std::vector<AttemptRef>> cancel_open_receipts(db::Executor& db, const std::vector<std::int64_t>& job_ids,
                                                            std::map<std::int64_t, CancelledJob>& cancelled) const;

  // Constant after construction.
  QueueStorageConfig config_;
  std::string sql_schema_;  // the schema as a quoted SQL identifier
  std::shared_ptr<const Statements> sql_;
  std::unique_ptr<Caches> caches_;
};

// The schema of the active substrate, from the queue_storage row of
// qel.runtime_storage_backends; nothing while every job is canonical.
// Build the handle with QueueStorage::for_schema, which checks the name.
ModelResult<std::optional<std::string>> active_schema(db::Executor& db);
// The statement active_schema runs, for callers that send it along with
// others, and the schema its answer names.
extern const std::string_view kActiveSchemaQuery;
ModelResult<std::optional<std::string>> active_schema_of(const db::QueryResult& result);

}  // namespace qel::queue_storage
