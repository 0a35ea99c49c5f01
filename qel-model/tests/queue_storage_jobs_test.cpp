// Job operations on queue storage: finding, cancelling and retrying jobs,
// claim-cursor moves, and the dead-letter moves, against the default
// substrate with jobs enqueued and claimed as workers do it.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "dlq/dlq.h"
#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::done_from;
using test_support::json;
using test_support::new_job;

// In the past, so that a job retried now is newer than its old rows.
const Timestamp kDone = Timestamp(std::chrono::seconds(1'700'000'100));

class QueueStorageJobs : public test_support::QueueStorageTest {
 protected:
  void SetUp() override {
    QueueStorageTest::SetUp();
    auto r = listener->execute("LISTEN \"qel:cancel\"");
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  // A worker's claim on its own session; without `advance` the worker has
  // committed its receipts but not yet moved the claim cursor.
  void claim(db::Executor& on, const std::string& queue, int max_batch, bool row_claims, bool advance) {
    auto r = on.query("SELECT job_id FROM qel_test.claim('qel', $1, $2, $3, 0, $4)",
                      db::Params().add(queue).add(std::int64_t{max_batch}).add(row_claims ? 30.0 : 0.0).add(advance));
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  // The lease a worker writes for its row claim.
  void materialize(std::int64_t job_id, const std::string& state = "running") {
    exec(
        "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state, "
        "priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at) "
        "SELECT 0, 0, ready_slot, ready_generation, job_id, queue, '" +
        state +
        "', priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, claimed_at "
        "FROM qel.lease_claims WHERE job_id = " +
        std::to_string(job_id));
  }

  ModelResult<std::optional<QueueStorage::CancelledJob>> cancel(std::int64_t id, bool commit = true) {
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(tx.ok());
    auto out = h.cancel_job(*tx, id);
    EXPECT_TRUE((commit && out.ok() ? tx->commit() : tx->rollback()).ok());
    return out;
  }

  // The "qel:cancel" payloads delivered so far.
  std::vector<std::string> cancel_notifications() {
    EXPECT_TRUE(listener->query("SELECT 1").ok());
    std::vector<std::string> out;
    for (auto& n : listener->take_notifications()) out.push_back(n.payload);
    return out;
  }

  std::int64_t cursor(const std::string& queue = "mail") {
    return scalar<std::int64_t>("SELECT qel_test.cursor('qel', $1)", db::Params().add(queue));
  }

  std::int64_t count(const std::string& sql) { return scalar<std::int64_t>("SELECT count(*) FROM " + sql); }

  // find_job, checked against find_jobs of the id among its neighbours: the
  // same row, unchanged by the other jobs read in the same statement.
  std::optional<JobRow> find(std::int64_t id) {
    auto r = h.find_job(*conn, id);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    std::vector<std::int64_t> around;
    for (std::int64_t other = std::max<std::int64_t>(1, id - 12); other <= id + 12; ++other) around.push_back(other);
    auto many = h.find_jobs(*conn, around);
    EXPECT_TRUE(many.ok()) << many.error().debug();
    if (r.ok() && many.ok()) {
      auto it = std::find_if(many->begin(), many->end(), [&](const JobRow& job) { return job.id == id; });
      EXPECT_EQ(it != many->end(), r->has_value()) << id;
      if (it != many->end() && *r) {
        EXPECT_EQ(dump_compact(it->to_json()), dump_compact((*r)->to_json())) << id;
      }
      EXPECT_TRUE(std::is_sorted(many->begin(), many->end(),
                                 [](const JobRow& a, const JobRow& b) { return a.id < b.id; }));
    }
    return r.ok() ? std::move(r).value() : std::nullopt;
  }

  // Failed terminal rows for jobs first.. (as a worker's final failure
  // writes them), each of run lease 1.
  void failed_jobs(std::int64_t first, int n, const std::string& queue = "mail") {
    std::vector<NewReadyEntry> jobs;
    for (int i = 0; i < n; ++i) {
      auto e = new_job(first + i, queue);
      e.payload = json(R"({"tags":["t)" + std::to_string((first + i) % 2) + R"("],"progress":{"pct":5}})");
      jobs.push_back(e);
    }
    enqueue(h, jobs);
    std::vector<DoneEntry> done;
    auto r = conn->query(
        "SELECT ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, "
        "max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, created_at, unique_key, unique_states, "
        "COALESCE(payload, '{}'::jsonb) AS payload FROM qel.ready_entries WHERE job_id >= $1 AND job_id < $2",
        db::Params().add(first).add(first + n));
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < r->rows(); ++i)
      done.push_back(done_from(*ReadyEntry::from_row(r->row(i)), JobState::Failed, kDone));
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(h.insert_done_entries(*tx, done, JobState::Running).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  QueueStorage h = handle();
  std::unique_ptr<db::Connection> listener = db.connect();
  std::unique_ptr<db::Connection> worker = db.connect();
};

TEST_F(QueueStorageJobs, CancelWaitingReadyRowTombstonesAndMovesTheCursorAfterCommit) {
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  const std::int64_t start = cursor();
  auto jobs = h.cancel_jobs(db.pool(), {1, 1});
  ASSERT_TRUE(jobs.ok()) << jobs.error().debug();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ(jobs->front().state, JobState::Cancelled);
  EXPECT_TRUE(jobs->front().finalized_at.has_value());
  EXPECT_EQ(cursor(), start + 1);
  EXPECT_EQ(count("qel.ready_tombstones WHERE job_id = 1"), 1);
  EXPECT_EQ(rows("SELECT state, attempt, run_lease FROM qel.terminal_jobs WHERE job_id = 1"),
            (std::vector<std::string>{"cancelled|0|0"}));
  EXPECT_TRUE(cancel_notifications().empty());
  // Cancelled once: the second time finds nothing.
  auto again = cancel(1);
  ASSERT_TRUE(again.ok());
  EXPECT_FALSE(again->has_value());
  // The returned move is exactly one position, guarded.
  auto second = cancel(2);
  ASSERT_TRUE(second.ok() && second->has_value());
  ASSERT_TRUE((*second)->advance.has_value());
  EXPECT_EQ((*second)->advance->expected_next_seq, start + 1);
  EXPECT_EQ((*second)->advance->next_seq, start + 2);
}

TEST_F(QueueStorageJobs, JustClaimedJobIsCancelledAsRunning) {
  // The worker committed its claim; its cursor move is still to come.
  enqueue(h, {new_job(1, "mail")});
  const std::int64_t start = cursor();
  claim(*worker, "mail", 1, true, false);
  ASSERT_EQ(cursor(), start);
  auto out = cancel(1);
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->job.state, JobState::Cancelled);
  EXPECT_EQ((*out)->job.run_lease, 1);
  EXPECT_FALSE((*out)->advance.has_value());
  EXPECT_EQ(count("qel.ready_tombstones"), 0);
  EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = 1"),
            (std::vector<std::string>{"cancelled"}));
  EXPECT_EQ(cancel_notifications(), (std::vector<std::string>{R"({"job_id":1,"run_lease":1})"}));
}

TEST_F(QueueStorageJobs, CancelWaitsForAClaimInFlight) {
  enqueue(h, {new_job(1, "mail")});
  auto claiming = db::Transaction::begin(*worker);
  ASSERT_TRUE(claiming.ok());
  claim(*claiming, "mail", 1, true, false);
  std::atomic<bool> finished{false};
  ModelResult<std::optional<QueueStorage::CancelledJob>> out = std::optional<QueueStorage::CancelledJob>{};
  std::thread canceller([&] {
    out = cancel(1);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load()) << "cancel did not wait for the claim";
  ASSERT_TRUE(claiming->commit().ok());
  canceller.join();
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ((*out)->job.run_lease, 1);
  EXPECT_EQ(count("qel.ready_tombstones"), 0);
  EXPECT_EQ(cancel_notifications(), (std::vector<std::string>{R"({"job_id":1,"run_lease":1})"}));
}

TEST_F(QueueStorageJobs, CancelLeasedAndReceiptOnlyJobs) {
  struct Case {
    std::string name;
    bool row_claims;
    bool lease;
    std::string lease_state;
  };
  const std::vector<Case> cases = {
      {"leased running", true, true, "running"},
      {"leased waiting", true, true, "waiting_external"},
      {"row receipt", true, false, ""},
      {"batch receipt", false, false, ""},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    const std::string queue = "q" + std::to_string(id);
    enqueue(h, {new_job(id, queue)});
    claim(*conn, queue, 1, c.row_claims, true);
    if (c.lease) materialize(id, c.lease_state);
    // A rolled-back cancel tells nobody and changes nothing.
    ASSERT_TRUE(cancel(id, false).ok()) << c.name;
    EXPECT_TRUE(cancel_notifications().empty()) << c.name;
    EXPECT_EQ(find(id)->state,
              c.lease && c.lease_state == "waiting_external" ? JobState::WaitingExternal : JobState::Running)
        << c.name;

    auto out = cancel(id);
    ASSERT_TRUE(out.ok()) << c.name << out.error().debug();
    ASSERT_TRUE(out->has_value()) << c.name;
    EXPECT_EQ((*out)->job.state, JobState::Cancelled);
    EXPECT_EQ(cancel_notifications(),
              (std::vector<std::string>{R"({"job_id":)" + std::to_string(id) + R"(,"run_lease":1})"}))
        << c.name;
    EXPECT_EQ(count("qel.leases WHERE job_id = " + std::to_string(id)), 0) << c.name;
    EXPECT_EQ(rows("SELECT state, run_lease FROM qel.terminal_jobs WHERE job_id = " + std::to_string(id)),
              (std::vector<std::string>{"cancelled|1"}))
        << c.name;
    const std::string closures =
        c.row_claims ? "qel.lease_claim_closures WHERE outcome = 'cancelled' AND job_id = " + std::to_string(id)
                     : "qel.lease_claim_closure_batches WHERE outcome = 'cancelled'";
    EXPECT_GE(count(closures), 1) << c.name;
    EXPECT_EQ(find(id)->state, JobState::Cancelled) << c.name;
  }
}

TEST_F(QueueStorageJobs, CancelWaitsForAReceiptCompletionInFlight) {
  // A worker completing a receipt-only attempt holds the attempt's
  // completion lock from its receipt check to its commit. A cancel that
  // closed the receipt meanwhile would give the attempt two outcomes.
  struct Case {
    std::string name;
    bool row_claims;
    std::string closure;  // the worker's completed closure for job $1
  };
  const std::vector<Case> cases = {
      {"row receipt", true,
       "INSERT INTO qel.lease_claim_closures (claim_slot, job_id, run_lease, outcome, closed_at) "
       "SELECT claim_slot, job_id, run_lease, 'completed', clock_timestamp() FROM qel.lease_claims "
       "WHERE job_id = $1"},
      {"batch receipt", false,
       "INSERT INTO qel.lease_claim_closure_batches (claim_slot, ready_slot, ready_generation, outcome, "
       "closed_count, receipt_ids, receipt_ranges, closed_at) SELECT b.claim_slot, b.ready_slot, "
       "b.ready_generation, 'completed', 1, ARRAY[i.receipt_id], int8multirange(int8range(i.receipt_id, "
       "i.receipt_id + 1)), clock_timestamp() FROM qel.lease_claim_batches AS b CROSS JOIN LATERAL "
       "unnest(b.job_ids, b.receipt_ids) AS i(job_id, receipt_id) WHERE i.job_id = $1"},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    ++id;
    const std::string queue = "q" + std::to_string(id);
    enqueue(h, {new_job(id, queue)});
    claim(*worker, queue, 1, c.row_claims, true);
    const auto job = db::Params().add(id);
    auto completing = db::Transaction::begin(*worker);
    ASSERT_TRUE(completing.ok());
    ASSERT_TRUE(completing
                    ->query("SELECT pg_advisory_xact_lock(hashtextextended(format('qel.receipt.complete:%s:%s', "
                            "$1::bigint, 1), 0))",
                            job)
                    .ok());
    ASSERT_TRUE(completing
                    ->query("INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, "
                            "queue, priority, enqueue_shard, completed_count, job_ids, run_leases, lane_seqs, "
                            "attempts, attempted_ats) SELECT ready_slot, ready_generation, 0, queue, priority, "
                            "enqueue_shard, 1, ARRAY[job_id], ARRAY[1::bigint], ARRAY[lane_seq], "
                            "ARRAY[1::smallint], ARRAY[clock_timestamp()] FROM qel.ready_entries WHERE job_id = $1",
                            job)
                    .ok());
    auto closed = completing->query(c.closure, job);
    ASSERT_TRUE(closed.ok()) << c.name << closed.error().debug();

    std::atomic<bool> finished{false};
    ModelResult<std::optional<QueueStorage::CancelledJob>> out = std::optional<QueueStorage::CancelledJob>{};
    std::thread canceller([&] {
      out = cancel(id);
      finished = true;
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_FALSE(finished.load()) << c.name << ": cancel did not wait for the completion";
    ASSERT_TRUE(completing->commit().ok());
    canceller.join();
    ASSERT_TRUE(out.ok()) << c.name << out.error().debug();
    EXPECT_FALSE(out->has_value()) << c.name << ": a completed job was answered as cancelled";
    EXPECT_EQ(rows("SELECT state FROM qel.terminal_jobs WHERE job_id = " + std::to_string(id)),
              (std::vector<std::string>{"completed"}))
        << c.name;
    EXPECT_EQ(count("qel.lease_claim_closures WHERE outcome = 'cancelled'") +
                  count("qel.lease_claim_closure_batches WHERE outcome = 'cancelled'"),
              0)
        << c.name;
    EXPECT_TRUE(cancel_notifications().empty()) << c.name;
    EXPECT_EQ(find(id)->state, JobState::Completed) << c.name;
  }
}

TEST_F(QueueStorageJobs, CancelDeferredRowFilesTheTerminalRowInTheCurrentSlot) {
  exec(
      "INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, attempt, run_lease, "
      "max_attempts, run_at, created_at) VALUES (1234, 'k', 'later', '{}', 'scheduled', 3, 0, 0, 25, "
      "now() + interval '1 hour', now())");
  auto out = cancel(1234);
  ASSERT_TRUE(out.ok()) << out.error().debug();
  ASSERT_TRUE(out->has_value());
  EXPECT_EQ(count("qel.deferred_jobs"), 0);
  EXPECT_EQ(rows("SELECT done.lane_seq, done.enqueue_shard, done.ready_slot = ring.current_slot, "
                 "done.ready_generation = ring.generation FROM qel.done_entries AS done, qel.queue_ring_state AS ring "
                 "WHERE done.job_id = 1234"),
            (std::vector<std::string>{"-1234|0|t|t"}));
  EXPECT_TRUE(cancel_notifications().empty());
  // Completed jobs and unknown ids are not cancelled.
  auto none = cancel(99);
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
}

TEST_F(QueueStorageJobs, MergeCursorAdvances) {
  using A = ClaimCursorAdvance;
  const std::vector<A> in = {{"b", 1, 0, 8, 7},  {"a", 2, 0, 8, 7}, {"a", 1, 3, 8, 7},
                             {"a", 1, 3, 12, 7}, {"a", 2, 0, 9, 8}, {"a", 2, 0, 20, std::nullopt}};
  const std::vector<A> expected = {{"a", 1, 3, 12, 7}, {"a", 2, 0, 20, std::nullopt}, {"b", 1, 0, 8, 7}};
  EXPECT_EQ(QueueStorage::merge_cursor_advances(in), expected);
}

TEST_F(QueueStorageJobs, AdvanceCarriesTheCursorOverARunOfCancelledRows) {
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail"), new_job(3, "mail"), new_job(4, "mail")});
  const std::int64_t start = cursor();
  // Cancelled out of order: the moves are sorted by their guard.
  auto jobs = h.cancel_jobs(db.pool(), {3, 1, 2});
  ASSERT_TRUE(jobs.ok());
  EXPECT_EQ(jobs->size(), 3u);
  EXPECT_EQ(jobs->front().id, 3);
  EXPECT_EQ(cursor(), start + 3);
}

TEST_F(QueueStorageJobs, RetryTerminalAndWaitingJobs) {
  failed_jobs(1, 1);
  // A second failed row of the same job finalized at the same instant: a
  // retry removes exactly one row and counts exactly one.
  exec(
      "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
      "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, finalized_at, created_at) "
      "SELECT ready_slot, ready_generation, job_id, kind, queue, '{}', 'failed', priority, attempt, run_lease, 25, "
      "-job_id, enqueue_shard, now(), finalized_at, now() FROM qel.done_entries WHERE job_id = 1");
  const auto deltas_before = scalar<std::int64_t>(
      "SELECT COALESCE(sum(terminal_delta), 0)::bigint FROM "
      "qel.queue_terminal_count_deltas");
  auto tx = db::Transaction::begin(*conn);
  auto job = h.retry_job(*tx, 1);
  ASSERT_TRUE(job.ok()) << job.error().debug();
  ASSERT_TRUE(tx->commit().ok());
  ASSERT_TRUE(job->has_value());
  EXPECT_EQ((*job)->state, JobState::Available);
  EXPECT_EQ((*job)->attempt, 0);
  EXPECT_EQ((*job)->run_lease, 1);
  EXPECT_EQ(count("qel.done_entries WHERE job_id = 1"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT COALESCE(sum(terminal_delta), 0)::bigint FROM "
                                 "qel.queue_terminal_count_deltas"),
            deltas_before - 1);
  EXPECT_EQ(find(1)->state, JobState::Available);

  // A job waiting for a callback, with progress recorded in its attempt.
  enqueue(h, {new_job(7, "hooks")});
  claim(*conn, "hooks", 1, true, true);
  materialize(7, "waiting_external");
  exec("INSERT INTO qel.attempt_state (job_id, run_lease, progress) VALUES (7, 1, '{\"pct\": 50}')");
  // A completed job is left alone; ids are retried once, in order.
  auto retried = h.retry_jobs(db.pool(), {9, 7, 9, 5});
  ASSERT_TRUE(retried.ok()) << retried.error().debug();
  EXPECT_EQ(retried->distinct_ids, 3u);
  ASSERT_EQ(retried->jobs.size(), 1u);
  EXPECT_EQ(retried->jobs[0].id, 7);
  EXPECT_TRUE(retried->jobs[0].progress && raw_json::equal(*retried->jobs[0].progress, json(R"({"pct":50})")));
  EXPECT_EQ(count("qel.leases"), 0);
  EXPECT_EQ(rows("SELECT attempt, run_lease FROM qel.ready_entries WHERE job_id = 7 ORDER BY lane_seq"),
            (std::vector<std::string>{"0|0", "0|1"}));
  auto empty = h.retry_jobs(db.pool(), {});
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->distinct_ids, 0u);
}

TEST_F(QueueStorageJobs, FindJobChoosesTheCurrentAttempt) {
  EXPECT_FALSE(find(1).has_value());
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  EXPECT_EQ(find(1)->state, JobState::Available);
  // Claimed, lease not written: running since the claim, no callback.
  claim(*conn, "mail", 1, true, true);
  auto running = find(1);
  ASSERT_TRUE(running);
  EXPECT_EQ(running->state, JobState::Running);
  EXPECT_EQ(running->run_lease, 1);
  EXPECT_TRUE(running->attempted_at.has_value());
  EXPECT_FALSE(running->callback_id.has_value());
  // Leased with a callback result: metadata carries it.
  materialize(1, "waiting_external");
  exec("INSERT INTO qel.attempt_state (job_id, run_lease, callback_result) VALUES (1, 1, '{\"ok\": true}')");
  auto waiting = find(1);
  EXPECT_EQ(waiting->state, JobState::WaitingExternal);
  EXPECT_TRUE(raw_json::equal(waiting->metadata, json(R"({"_qel_callback_result":{"ok":true}})")))
      << waiting->metadata.text();
  // Completed: its terminal row wins over the ready row and the old claim.
  exec("DELETE FROM qel.leases; DELETE FROM qel.attempt_state");
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(
      h.insert_done_entries(*tx, {done_from(ready_entry(1), JobState::Completed, kDone)}, JobState::Running).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(find(1)->state, JobState::Completed);
  // In the dead-letter queue.
  failed_jobs(10, 1);
  auto moved = h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, std::nullopt, "manual");
  ASSERT_TRUE(moved.ok());
  auto dead = find(10);
  EXPECT_EQ(dead->state, JobState::Failed);
  EXPECT_EQ(dead->finalized_at, kDone);
  // The dead-letter read needs the substrate to be the active engine.
  auto refused = dlq::get_dlq_entry(db.pool(), 10);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().message(),
            ModelError(ModelError::Validation{"DLQ APIs currently require an active queue_storage backend"}).message());
  exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel')");
  auto entry = dlq::get_dlq_entry(db.pool(), 10);
  ASSERT_TRUE(entry.ok()) << entry.error().debug();
  ASSERT_TRUE(entry->has_value());
  EXPECT_EQ((*entry)->original_run_lease, 1);
  const auto info = dlq::DlqInfo::from_row(**entry).to_json();
  EXPECT_EQ(info["reason"], "manual");
  EXPECT_EQ(info["original_run_lease"], 1);
  auto missing = dlq::get_dlq_entry(db.pool(), 11);
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(QueueStorageJobs, FindJobReadsBatchedCompletionsAsTheTerminalViewDoes) {
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  // A completion held in a receipt completion batch, as a worker writes it.
  exec(
      "INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority, "
      "enqueue_shard, completed_count, job_ids, run_leases, lane_seqs, attempts, attempted_ats, finalized_at) "
      "SELECT ready_slot, ready_generation, 0, queue, priority, enqueue_shard, 1, ARRAY[job_id], ARRAY[1::bigint], "
      "ARRAY[lane_seq], ARRAY[1::smallint], ARRAY[to_timestamp(1700000050)], to_timestamp(1700000100) "
      "FROM qel.ready_entries WHERE job_id = 1");
  auto done = find(1);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->state, JobState::Completed);
  EXPECT_EQ(done->run_lease, 1);
  EXPECT_EQ(done->finalized_at, kDone);
  EXPECT_EQ(rows("SELECT state, run_lease FROM qel.terminal_jobs WHERE job_id = 1"),
            (std::vector<std::string>{"completed|1"}));
  EXPECT_EQ(find(2)->state, JobState::Available);
  // A tombstoned completion is no longer a terminal row.
  exec(
      "INSERT INTO qel.receipt_completion_tombstones (ready_slot, ready_generation, job_id, run_lease, queue, "
      "priority, enqueue_shard, lane_seq) SELECT ready_slot, ready_generation, job_id, 1, queue, priority, "
      "enqueue_shard, lane_seq FROM qel.ready_entries WHERE job_id = 1");
  EXPECT_EQ(find(1)->state, JobState::Available);
}

TEST_F(QueueStorageJobs, FindJobReadsCompactClaimBatchesOfTheReadyRowsLanes) {
  // Many compact claim batches in the same slot and lanes, each over a few
  // lane positions: a job is found in the one that holds its position.
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 40; ++id) jobs.push_back(new_job(id, id % 2 ? "mail" : "sms"));
  enqueue(h, jobs);
  for (int i = 0; i < 3; ++i) {
    claim(*conn, "mail", 5, false, true);
    claim(*conn, "sms", 5, false, true);
  }
  EXPECT_GE(count("qel.lease_claim_batches"), 6);
  for (std::int64_t id : {1, 17, 23, 29, 30}) {
    auto job = find(id);
    ASSERT_TRUE(job) << id;
    EXPECT_EQ(job->state, JobState::Running) << id;
    EXPECT_EQ(job->run_lease, 1) << id;
    EXPECT_TRUE(job->attempted_at.has_value()) << id;
  }
  // Beyond every batch of their lanes.
  EXPECT_EQ(find(31)->state, JobState::Available);
  EXPECT_EQ(find(40)->state, JobState::Available);

  // Closure batches close an item only in its own claim slot; a closure row
  // closes it in its slot too.
  const std::string item =
      "SELECT b.claim_slot, item.receipt_id FROM qel.lease_claim_batches AS b CROSS JOIN LATERAL "
      "unnest(b.job_ids, b.receipt_ids) AS item(job_id, receipt_id) WHERE item.job_id = ";
  auto close_by_batch = [&](std::int64_t id, const std::string& slot) {
    exec("INSERT INTO qel.lease_claim_closure_batches (claim_slot, outcome, closed_count, receipt_ids, "
         "receipt_ranges) SELECT " + slot + ", 'completed', 1, ARRAY[receipt_id], "
         "int8multirange(int8range(receipt_id, receipt_id + 1)) FROM (" + item + std::to_string(id) + ") AS i");
  };
  close_by_batch(17, "i.claim_slot");
  close_by_batch(23, "(i.claim_slot + 1) % 8");
  exec("INSERT INTO qel.lease_claim_closures (claim_slot, job_id, run_lease, outcome) SELECT claim_slot, 29, 1, "
       "'cancelled' FROM (" + item + "29) AS i");
  EXPECT_EQ(find(17)->state, JobState::Available);
  EXPECT_EQ(find(23)->state, JobState::Running);
  EXPECT_EQ(find(29)->state, JobState::Available);
  // A later trace of the attempt closes the item as well, also one that is
  // older than the claim.
  exec("INSERT INTO qel.dlq_entries (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
       "run_at, finalized_at, created_at, dlq_reason, dlq_at, original_run_lease) SELECT job_id, kind, queue, args, "
       "'failed', priority, 1, 1, max_attempts, run_at, to_timestamp(1700000000), created_at, 'manual', now(), 1 "
       "FROM qel.ready_entries WHERE job_id = 30");
  auto dead = find(30);
  EXPECT_EQ(dead->state, JobState::Failed);
  EXPECT_EQ(dead->attempt, 1);
}

TEST_F(QueueStorageJobs, FindJobKeepsWorkingOnPooledSessionsAcrossHandBacks) {
  // Lookups prepare their statements on the session; a session handed back
  // to the pool is reset, and its next borrower prepares them anew.
  enqueue(h, {new_job(1, "mail")});
  for (int round = 0; round < 3; ++round) {
    auto session = db.pool().acquire();
    ASSERT_TRUE(session.ok());
    for (int i = 0; i < 7; ++i) {
      auto job = h.find_job(session->get(), 1);
      ASSERT_TRUE(job.ok()) << job.error().debug();
      ASSERT_TRUE(job->has_value());
      EXPECT_EQ((*job)->state, JobState::Available);
    }
  }
}

TEST_F(QueueStorageJobs, DeadLetterMoveAndRetryOfManyRows) {
  // More rows than one statement could carry as one parameter per value.
  constexpr int kRows = 4000;
  failed_jobs(1, kRows);
  // Job 1's attempt was claimed by a row claim that only its terminal row
  // closes.
  exec(
      "INSERT INTO qel.lease_claims (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue, priority, "
      "attempt, max_attempts, lane_seq) SELECT 0, job_id, 1, ready_slot, ready_generation, queue, priority, 1, 25, "
      "lane_seq FROM qel.ready_entries WHERE job_id = 1");
  auto moved = h.bulk_move_failed_to_dlq(db.pool(), std::string("test_job"), std::string("mail"), "manual");
  ASSERT_TRUE(moved.ok()) << moved.error().debug();
  EXPECT_EQ(*moved, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(rows("SELECT count(*), count(DISTINCT dlq_at), bool_and(original_run_lease = run_lease), "
                 "bool_and(state = 'failed') FROM qel.dlq_entries"),
            (std::vector<std::string>{std::to_string(kRows) + "|1|t|t"}));
  EXPECT_EQ(count("qel.done_entries"), 0);
  EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = 1"),
            (std::vector<std::string>{"terminal_removed"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT sum(terminal_delta)::bigint FROM qel.queue_terminal_count_deltas"), 0);
  EXPECT_EQ(*h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, std::nullopt, "again"), 0u);

  // The closure above is what keeps the claim closed once the dead-letter
  // row goes; a claim whose only evidence is its dead-letter row gets one.
  exec("DELETE FROM qel.lease_claim_closures; UPDATE qel.lease_claims SET closed_at = NULL");
  ASSERT_TRUE(listener->execute("LISTEN \"qel:mail\"").ok());
  dlq::ListDlqFilter by_tag;
  by_tag.tag = "t1";
  auto tagged = h.bulk_retry_from_dlq(db.pool(), by_tag);
  ASSERT_TRUE(tagged.ok()) << tagged.error().debug();
  EXPECT_EQ(*tagged, static_cast<std::uint64_t>(kRows / 2));
  EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = 1"),
            (std::vector<std::string>{"terminal_removed"}));
  auto all = h.bulk_retry_from_dlq(db.pool(), {});
  ASSERT_TRUE(all.ok()) << all.error().debug();
  EXPECT_EQ(*all, static_cast<std::uint64_t>(kRows / 2));
  EXPECT_EQ(count("qel.dlq_entries"), 0);
  // Attempt 0, same run lease, progress dropped, tags kept; one wake-up per
  // call on the queue's channel.
  EXPECT_EQ(rows("SELECT count(*), bool_and(attempt = 0), bool_and(run_lease = 1), "
                 "bool_and(NOT payload ? 'progress'), bool_and(payload ? 'tags') FROM qel.ready_entries "
                 "WHERE run_lease = 1"),
            (std::vector<std::string>{std::to_string(kRows) + "|t|t|t|t"}));
  EXPECT_TRUE(listener->query("SELECT 1").ok());
  size_t wakeups = 0;
  for (const auto& n : listener->take_notifications()) wakeups += n.channel == "qel:mail";
  EXPECT_EQ(wakeups, 2u);
}

TEST_F(QueueStorageJobs, DeadLetterMoveKeepsTheArgsOfANarrowRowWithAnAgedPriority) {
  // A worker may file a job's terminal row with the priority its claim aged
  // it to, and without the args its ready row still holds: the move must
  // find that ready row by the job, not by priority.
  failed_jobs(1, 2);
  const auto args = rows("SELECT args::text FROM qel.ready_entries WHERE job_id = 1");
  ASSERT_EQ(args.size(), 1u);
  exec("UPDATE qel.done_entries SET args = NULL, payload = NULL, priority = priority + 1 WHERE job_id = 1");
  auto moved = h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, std::string("mail"), "manual");
  ASSERT_TRUE(moved.ok()) << moved.error().debug();
  EXPECT_EQ(*moved, 2u);
  EXPECT_EQ(rows("SELECT args::text FROM qel.dlq_entries WHERE job_id = 1"), args);
}

TEST_F(QueueStorageJobs, DeadLetterRetryCursorAndUniqueClaims) {
  failed_jobs(1, 3);
  exec("UPDATE qel.done_entries SET unique_key = '\\x01', unique_states = '00000110' WHERE job_id = 2");
  exec("INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\\x01', 2)");
  ASSERT_TRUE(h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, std::nullopt, "manual").ok());
  // The failed job keeps holding its key in the dead-letter queue.
  EXPECT_EQ(count("qel.job_unique_claims WHERE job_id = 2"), 1);
  exec("UPDATE qel.dlq_entries SET dlq_at = '2030-01-01Z'");
  dlq::ListDlqFilter cursor_filter;
  cursor_filter.before_id = 3;
  cursor_filter.before_dlq_at = Timestamp(std::chrono::seconds(1'893'456'000));  // 2030-01-01
  auto taken = h.bulk_retry_from_dlq(db.pool(), cursor_filter);
  ASSERT_TRUE(taken.ok()) << taken.error().debug();
  EXPECT_EQ(*taken, 2u);
  EXPECT_EQ(rows("SELECT job_id FROM qel.dlq_entries"), (std::vector<std::string>{"3"}));
  // Failed -> available releases the key (its states hold failed and
  // cancelled only).
  EXPECT_EQ(count("qel.job_unique_claims WHERE job_id = 2"), 0);
  EXPECT_EQ(rows("SELECT unique_states FROM qel.ready_entries WHERE job_id = 2 AND run_lease = 1"),
            (std::vector<std::string>{"00000110"}));
}

TEST_F(QueueStorageJobs, KeepFutureRunAt) {
  const auto now = std::chrono::time_point_cast<Timestamp::duration>(std::chrono::system_clock::now());
  EXPECT_FALSE(QueueStorage::keep_future_run_at(std::nullopt));
  EXPECT_FALSE(QueueStorage::keep_future_run_at(now - std::chrono::seconds(1)));
  const Timestamp later = now + std::chrono::seconds(5);
  EXPECT_EQ(QueueStorage::keep_future_run_at(later), later);
}

}  // namespace
}  // namespace qel::queue_storage
