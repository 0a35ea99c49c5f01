// Receipt closures and the clean-up after lease deletes, with claims made
// through the worker fixtures on the default substrate.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::done_from;
using test_support::json;
using test_support::new_job;
using test_support::RecordingExecutor;

// One hundred seconds after the default run_at of new_job (1'900'000'000), so terminal rows built
// with it finalize later than the run_at that done_from also copies into attempted_at.
const Timestamp kDone = Timestamp(std::chrono::seconds(1'900'000'100));

// Tests turn jobs into AttemptRefs with enqueue_and_claim, or into DeletedLeases with
// lease_and_delete, pass them to the handle and read the result back by SQL. A row claim lives in
// lease_claims and is closed by a row in lease_claim_closures plus its closed_at. Batch items live
// in lease_claim_batches and are closed through lease_claim_closure_batches. Most tests check both
// sides, so that a closure does not land in the wrong table.
class QueueStorageReceipts : public test_support::QueueStorageTest {
 protected:
  // Enqueues jobs first_id.. and claims them as a worker does: row claims
  // with a deadline, items of one compact batch without.
  std::vector<AttemptRef> enqueue_and_claim(std::int64_t first_id, int count, bool row_claims,
                                            const std::string& queue = "mail") {
    std::vector<NewReadyEntry> jobs;
    for (int i = 0; i < count; ++i) jobs.push_back(new_job(first_id + i, queue));
    // A failing ASSERT inside enqueue leaves that helper alone, so the claim below still runs and
    // may return fewer refs than count.
    enqueue(h, jobs);
    return claim(queue, count, row_claims);
  }

  std::vector<AttemptRef> claim(const std::string& queue, int max_batch, bool row_claims) {
    std::vector<AttemptRef> refs;
    // The last argument picks the form of the claim: 30.0 gives each job its own row in
    // lease_claims, 0.0 puts the jobs of this call into one row of lease_claim_batches.
    auto r = conn->query("SELECT job_id, run_lease FROM qel_test.claim('qel', $1, $2, $3)",
                         db::Params().add(queue).add(std::int64_t{max_batch}).add(row_claims ? 30.0 : 0.0));
    EXPECT_TRUE(r.ok()) << r.error().debug();
    for (int i = 0; i < r->rows(); ++i) {
      refs.emplace_back(*r->row(i).get<std::int64_t>("job_id"), *r->row(i).get<std::int64_t>("run_lease"));
    }
    return refs;
  }

  // Leases for the row claims of `job_ids` (what materialization writes),
  // deleted again and read back as a caller of finish_leases does.
  std::vector<DeletedLease> lease_and_delete(const std::string& job_ids) {
    // Copies the claim's own priority and run_lease, not those of the ready row, so a change made
    // to lease_claims beforehand shows up in the lease. Jobs claimed as batch items have no row in
    // lease_claims and yield no lease. job_ids is spliced into the SQL as a comma-separated list
    // such as "1, 2".
    exec(
        "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state, "
        "priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at) "
        "SELECT 0, 0, ready_slot, ready_generation, job_id, queue, 'waiting_external', priority, attempt, run_lease, "
        "max_attempts, lane_seq, enqueue_shard, claimed_at FROM qel.lease_claims WHERE job_id IN (" +
        job_ids + ")");
    auto r = conn->query("DELETE FROM qel.leases WHERE job_id IN (" + job_ids + ") RETURNING *");
    EXPECT_TRUE(r.ok());
    std::vector<DeletedLease> leases;
    for (int i = 0; i < r->rows(); ++i) leases.push_back(*DeletedLease::from_row(r->row(i)));
    // RETURNING promises no row order, and callers index the result by position, so the lowest job
    // id is put first.
    std::sort(leases.begin(), leases.end(), [](const auto& a, const auto& b) { return a.job_id < b.job_id; });
    return leases;
  }

  // Uses the default configuration, in which receipts are on. As a member initializer it runs
  // before SetUp loads the worker fixtures.
  QueueStorage h = handle();
};

TEST_F(QueueStorageReceipts, RowClaimsKeepTheirFirstClosure) {
  auto refs = enqueue_and_claim(1, 2, true);
  ASSERT_EQ(refs.size(), 2u);
  // The same attempt twice in one call must still give a single closure row.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[0], refs[0]}, "completed").ok());
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures"), (std::vector<std::string>{"1|completed"}));
  EXPECT_EQ(rows("SELECT job_id, closed_at IS NOT NULL FROM qel.lease_claims ORDER BY job_id"),
            (std::vector<std::string>{"1|t", "2|f"}));
  // Read as text, so the comparison after the second close shows any change to the stored
  // timestamp.
  const auto closed_at = rows("SELECT closed_at FROM qel.lease_claims WHERE job_id = 1");
  // A later close with another outcome succeeds but changes nothing: the outcome stays completed
  // and closed_at is not moved.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[0]}, "failed").ok());
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures"), (std::vector<std::string>{"1|completed"}));
  EXPECT_EQ(rows("SELECT closed_at FROM qel.lease_claims WHERE job_id = 1"), closed_at);
}

TEST_F(QueueStorageReceipts, BatchItemsCloseAsOneCompactRowPerSegment) {
  auto refs = enqueue_and_claim(1, 3, false);
  ASSERT_EQ(refs.size(), 3u);
  const auto receipts = rows("SELECT receipt_ids::text FROM qel.lease_claim_batches");
  ASSERT_EQ(receipts, (std::vector<std::string>{"{1,2,3}"}));
  // The refs go in shuffled as 3, 1, 2, while the stored ids come out sorted. The range is
  // half-open, so receipts 1 to 3 read as [1,4).
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[2], refs[0], refs[1]}, "cancelled").ok());
  EXPECT_EQ(rows("SELECT claim_slot, ready_slot, ready_generation, outcome, closed_count, receipt_ids::text, "
                 "receipt_ranges::text FROM qel.lease_claim_closure_batches"),
            (std::vector<std::string>{"0|0|0|cancelled|3|{1,2,3}|{[1,4)}"}));
  // Closing the same items again must not add a second batch row, nor fall back to single closure
  // rows.
  ASSERT_TRUE(h.close_receipt_claims(*conn, refs, "failed").ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closure_batches"), 1);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closures"), 0);
}

TEST_F(QueueStorageReceipts, ClosureBatchesGroupByClaimSlot) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 3; ++id) jobs.push_back(new_job(id, "mail"));
  enqueue(h, jobs);
  // Separate calls, so that each job gets a claim batch of its own.
  auto refs = claim("mail", 1, false);
  auto second = claim("mail", 1, false);
  // Moves the claim ring on, so the third claim is recorded under slot 1 while the first two stay
  // under slot 0.
  exec("UPDATE qel.claim_ring_state SET current_slot = 1");
  auto third = claim("mail", 1, false);
  refs.insert(refs.end(), second.begin(), second.end());
  refs.insert(refs.end(), third.begin(), third.end());
  ASSERT_EQ(refs.size(), 3u);
  ASSERT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_batches"), 3);
  ASSERT_TRUE(h.close_receipt_claims(*conn, refs, "completed").ok());
  // Three claim batches become two closure rows: receipts 1 and 2 share slot 0 and are merged,
  // receipt 3 stands alone in slot 1.
  EXPECT_EQ(rows("SELECT claim_slot, closed_count, receipt_ids::text FROM qel.lease_claim_closure_batches "
                 "ORDER BY claim_slot"),
            (std::vector<std::string>{"0|2|{1,2}", "1|1|{3}"}));
}

TEST_F(QueueStorageReceipts, ATerminalRowAlreadyClosesTheAttempt) {
  auto refs = enqueue_and_claim(1, 1, true);
  auto items = enqueue_and_claim(2, 1, false, "other");
  for (std::int64_t id : {1, 2}) {
    // The ready row still holds the values from before the claim. done_from adds one to attempt
    // and run_lease, which makes the terminal row belong to the attempt that was claimed.
    auto d = done_from(ready_entry(id), JobState::Completed, kDone);
    ASSERT_TRUE(h.insert_done_entries(*conn, {d}, JobState::Running).ok());
  }
  // One row claim and one batch item go in together, so both closure paths have to notice the
  // terminal row. The call succeeds and writes to neither table.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[0], items[0]}, "cancelled").ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closures"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closure_batches"), 0);
}

TEST_F(QueueStorageReceipts, RemovedTerminalRowsKeepTheirClaimsClosed) {
  auto refs = enqueue_and_claim(1, 2, true);
  auto items = enqueue_and_claim(3, 1, false, "other");
  // Leaves job 1 closed and job 2 open, so the call below meets both cases: job 1 keeps cancelled,
  // job 2 gets terminal_removed.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[0]}, "cancelled").ok());
  std::vector<DoneEntry> removed;
  // These entries are built in memory and not inserted, standing for terminal rows that are
  // already gone.
  for (std::int64_t id : {1, 2, 3}) removed.push_back(done_from(ready_entry(id), JobState::Failed, kDone));
  ASSERT_TRUE(h.close_removed_terminal_claims(*conn, removed).ok());
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures ORDER BY job_id"),
            (std::vector<std::string>{"1|cancelled", "2|terminal_removed"}));
  EXPECT_EQ(rows("SELECT job_id, closed_at IS NOT NULL FROM qel.lease_claims ORDER BY job_id"),
            (std::vector<std::string>{"1|t", "2|t"}));
  // Batch items are not touched here.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closure_batches"), 0);
}

TEST_F(QueueStorageReceipts, WithoutReceiptsNothingIsSent) {
  QueueStorageConfig direct;
  direct.schema = "qel_direct";
  direct.lease_claim_receipts = false;
  auto d = handle(direct);
  RecordingExecutor rec(*conn);
  // The lists for this handle are not empty, so the silence comes from receipts being off. The two
  // calls on h below have receipts on and stay silent because their lists are empty.
  ASSERT_TRUE(d.close_receipt_claims(rec, {{1, 1}}, "completed").ok());
  ASSERT_TRUE(d.close_removed_terminal_claims(rec, {done_from(ReadyEntry{}, JobState::Failed, kDone)}).ok());
  ASSERT_TRUE(h.close_receipt_claims(rec, {}, "completed").ok());
  ASSERT_TRUE(h.lock_receipt_completions(rec, {}).ok());
  EXPECT_TRUE(rec.statements.empty());
}

TEST_F(QueueStorageReceipts, CompletionLocksAreTakenInKeyOrder) {
  // The lock key is the hash, with seed 0, of a prefix followed by job_id and run_lease. This text
  // has to match what lock_receipt_completions hashes, or the test would probe an unrelated key.
  const std::int64_t k11 = scalar<std::int64_t>("SELECT hashtextextended('qel.receipt.complete:1:1', 0)");
  const std::int64_t k21 = scalar<std::int64_t>("SELECT hashtextextended('qel.receipt.complete:2:1', 0)");
  // Which job has the lower key depends on the hash, so it is worked out here and not assumed from
  // the job ids.
  const AttemptRef low = k11 < k21 ? AttemptRef{1, 1} : AttemptRef{2, 1};
  const std::int64_t high_key = std::max(k11, k21);

  auto holder = db.connect();
  // The locks belong to the transaction, so the lower key stays taken until the commit further
  // down.
  auto held = db::Transaction::begin(*holder);
  ASSERT_TRUE(h.lock_receipt_completions(*held, {low}).ok());

  auto waiter = db.connect();
  // Fetched before the thread starts, because from then on the connection is in use by that
  // thread.
  const int waiter_pid = waiter->backend_pid();
  ModelResult<void> waited;
  std::thread second([&] {
    auto tx = db::Transaction::begin(*waiter);
    waited = h.lock_receipt_completions(*tx, {{2, 1}, {1, 1}});
    (void)tx->commit();
  });
  bool waiting = false;
  // Polls for up to 200 rounds of 20 ms, about four seconds, until the server lists an ungranted
  // lock for the waiter. Without this the probe below could run before the waiter had asked for
  // any lock.
  for (int i = 0; i < 200 && !waiting; ++i) {
    waiting = scalar<bool>("SELECT EXISTS (SELECT 1 FROM pg_locks WHERE pid = $1 AND NOT granted)",
                           db::Params().add(waiter_pid));
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(waiting);
  // Waiting for the lower key, it has not taken the higher one.
  auto third = db.connect();
  ASSERT_TRUE(third->batch("BEGIN").ok());
  // The try variant returns at once, and true means that nobody holds the higher key. Had the
  // waiter taken that key first, this would be false.
  EXPECT_TRUE(*third->query_scalar<bool>("SELECT pg_try_advisory_xact_lock($1)", db::Params().add(high_key)));
  // Gives the higher key back, since the waiter needs it next.
  ASSERT_TRUE(third->batch("ROLLBACK").ok());

  // Must come before the join: the waiter is blocked on the lower key, and joining first would
  // hang. waited is written by the thread and read after the join.
  ASSERT_TRUE(held->commit().ok());
  second.join();
  EXPECT_TRUE(waited.ok()) << waited.error().debug();
}

// ---- finishing leases ----

TEST_F(QueueStorageReceipts, FinishedLeasesCarryTheirReadyRowsAndProgress) {
  auto job = new_job(1, "mail");
  job.payload = json(R"({"metadata":{"m":1}})");
  enqueue(h, {job, new_job(2, "mail")});
  auto refs = claim("mail", 2, true);
  ASSERT_EQ(refs.size(), 2u);
  // Keyed by job 1 and run_lease 1, the attempt just claimed. Job 2 gets no such row, which is why
  // its progress is expected to be empty.
  exec(
      "INSERT INTO qel.attempt_state (job_id, run_lease, progress, callback_filter) VALUES (1, 1, '{\"pct\": 50}', "
      "'f')");
  // Leaves one closed and one open claim for finish_leases to tell apart.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {refs[1]}, "completed").ok());
  // A lease whose claim aged its priority still finds its ready row.
  exec("UPDATE qel.lease_claims SET priority = 1 WHERE job_id = 1");

  auto leases = lease_and_delete("1, 2");
  ASSERT_EQ(leases.size(), 2u);
  EXPECT_EQ(leases[0].priority, 1);
  auto finished = h.finish_leases(*conn, leases);
  ASSERT_TRUE(finished.ok()) << finished.error().debug();
  ASSERT_EQ(finished->size(), 2u);
  const FinishedLease& a = (*finished)[0];
  EXPECT_EQ(a.lease.job_id, 1);
  // The lease carries the changed priority 1, while lane_priority is 2, the value the job was
  // enqueued with.
  EXPECT_EQ(a.lane_priority, 2);
  EXPECT_EQ(a.kind, "test_job");
  EXPECT_EQ(a.args.text(), R"({"n":1})");
  EXPECT_TRUE(raw_json::equal(a.payload, json(R"({"metadata":{"m":1}})")));
  ASSERT_TRUE(a.progress.has_value());
  EXPECT_TRUE(raw_json::equal(*a.progress, json(R"({"pct":50})")));
  const FinishedLease& b = (*finished)[1];
  EXPECT_EQ(b.lease.job_id, 2);
  EXPECT_FALSE(b.progress.has_value());
  EXPECT_EQ(b.payload.text(), "{}");

  // Finishing a lease also removes its attempt state, after the progress has been read out.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.attempt_state"), 0);
  // The open claim is rescued; the closed one keeps its outcome.
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures ORDER BY job_id"),
            (std::vector<std::string>{"1|rescue", "2|completed"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claims WHERE closed_at IS NULL"), 0);
}

TEST_F(QueueStorageReceipts, AMissingReadyRowFailsTheCall) {
  enqueue(h, {new_job(1, "mail")});
  claim("mail", 1, true);
  auto leases = lease_and_delete("1");
  ASSERT_EQ(leases.size(), 1u);
  // A copy of a valid lease pointed at job 42, which was not enqueued. The valid lease beside it
  // shows that one missing ready row fails the whole call, and the message must name the missing
  // job and its run_lease.
  DeletedLease pruned = leases[0];
  pruned.job_id = 42;
  pruned.run_lease = 3;
  auto r = h.finish_leases(*conn, {leases[0], pruned});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "validation error: queue storage ready row missing for deleted lease job 42 run_lease 3");
}

TEST_F(QueueStorageReceipts, RescueClosesEachReceiptOnce) {
  auto items = enqueue_and_claim(1, 2, false);
  auto refs = enqueue_and_claim(3, 1, true, "other");
  // A row claim whose attempt already has a terminal row is closed only by
  // the rescue, which makes no such test.
  ASSERT_TRUE(
      h.insert_done_entries(*conn, {done_from(ready_entry(3), JobState::Completed, kDone)}, JobState::Running).ok());
  // Built by hand from the ready rows, because lease_and_delete copies from lease_claims and job 1
  // was claimed as a batch item.
  std::vector<DeletedLease> leases;
  for (std::int64_t id : {1, 1, 3}) {
    const ReadyEntry r = ready_entry(id);
    DeletedLease l;
    l.ready_slot = r.ready_slot;
    l.ready_generation = r.ready_generation;
    l.job_id = id;
    l.queue = r.queue;
    l.priority = r.priority;
    // Set to 1 for the claimed first attempt, since the ready row still has the values from before
    // the claim.
    l.attempt = 1;
    l.run_lease = 1;
    l.max_attempts = r.max_attempts;
    l.lane_seq = r.lane_seq;
    l.enqueue_shard = r.enqueue_shard;
    leases.push_back(l);
  }
  auto finished = h.finish_leases(*conn, leases);
  ASSERT_TRUE(finished.ok()) << finished.error().debug();
  // Each lease passed in comes back, the duplicate included; it is the closing that drops repeats.
  EXPECT_EQ(finished->size(), 3u);
  // Job 1 came twice: its receipt is counted once.
  EXPECT_EQ(rows("SELECT outcome, closed_count, receipt_ids::text FROM qel.lease_claim_closure_batches"),
            (std::vector<std::string>{"rescue|1|{1}"}));
  // close_receipt_claims would skip job 3 because of its terminal row, but here it is closed as
  // rescue.
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures"), (std::vector<std::string>{"3|rescue"}));
}

TEST_F(QueueStorageReceipts, NoLeasesNoStatements) {
  RecordingExecutor rec(*conn);
  // An empty list gives an ok, empty result before anything reaches the session.
  auto r = h.finish_leases(rec, {});
  ASSERT_TRUE(r.ok());
  EXPECT_TRUE(r->empty());
  EXPECT_TRUE(rec.statements.empty());
}

}  // namespace
}  // namespace qel::queue_storage
