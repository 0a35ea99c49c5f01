// Bulk cancel and retry in queue storage: every id of a call is handled by
// the same few statements, whatever their number and wherever the jobs are,
// with the per-job effects and the answer of one call per job.
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::done_from;
using test_support::new_job;
using test_support::RecordingExecutor;

const Timestamp kDone = Timestamp(std::chrono::seconds(1'700'000'100));

class QueueStorageBulk : public test_support::QueueStorageTest {
 protected:
  void SetUp() override {
    QueueStorageTest::SetUp();
    ASSERT_TRUE(listener->execute("LISTEN \"qel:cancel\"").ok());
  }

  void claim(const std::string& queue, int n, bool row_claims) {
    auto r = conn->query("SELECT job_id FROM qel_test.claim('qel', $1, $2, $3, 0, true)",
                         db::Params().add(queue).add(std::int64_t{n}).add(row_claims ? 30.0 : 0.0));
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  // A job in each place a job can be, one id each; returns the ids by place.
  // Each place has a queue of its own, the same for every call, so that
  // calls over more jobs are calls over the same lanes.
  struct Placed {
    std::int64_t waiting, leased, row_receipt, batch_receipt, deferred, failed, completed;
  };
  Placed one_of_each(std::int64_t base) {
    Placed p{base, base + 1, base + 2, base + 3, base + 4, base + 5, base + 6};
    enqueue(h, {new_job(p.waiting, "wait"), new_job(p.leased, "lease"),
                new_job(p.row_receipt, "row"), new_job(p.batch_receipt, "batch"),
                new_job(p.failed, "fail"), new_job(p.completed, "done")});
    // The deferred rows' lane exists before anything is counted.
    EXPECT_TRUE(h.ensure_lane(*conn, "later", 3, 0).ok());
    claim("lease", 1, true);
    exec(
        "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state, "
        "priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at) SELECT 0, 0, "
        "ready_slot, ready_generation, job_id, queue, 'running', priority, attempt, run_lease, max_attempts, "
        "lane_seq, enqueue_shard, claimed_at FROM qel.lease_claims WHERE job_id = " +
        std::to_string(p.leased));
    claim("row", 1, true);
    claim("batch", 1, false);
    exec(
        "INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, attempt, run_lease, "
        "max_attempts, run_at, created_at) VALUES (" +
        std::to_string(p.deferred) + ", 'k', 'later', '{}', 'scheduled', 3, 0, 0, 25, now() + interval '1 hour', "
        "now())");
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(h.insert_done_entries(*tx, {done_from(ready_entry(p.failed), JobState::Failed, kDone)},
                                      JobState::Running)
                    .ok());
    EXPECT_TRUE(h.insert_done_entries(*tx, {done_from(ready_entry(p.completed), JobState::Completed, kDone)},
                                      JobState::Running)
                    .ok());
    EXPECT_TRUE(tx->commit().ok());
    return p;
  }

  // The statements a cancel_set of `ids` sends, and its answer's ids.
  std::pair<std::size_t, std::vector<std::int64_t>> cancel_counted(const std::vector<std::int64_t>& ids) {
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(tx.ok());
    RecordingExecutor rec(*tx);
    auto out = h.cancel_set(rec, ids);
    EXPECT_TRUE(out.ok()) << out.error().debug();
    EXPECT_TRUE(tx->commit().ok());
    std::vector<std::int64_t> answered;
    if (out.ok()) {
      for (const auto& c : *out) answered.push_back(c.job.id);
    }
    return {rec.statements.size(), answered};
  }

  std::vector<std::string> cancel_notifications() {
    EXPECT_TRUE(listener->query("SELECT 1").ok());
    std::vector<std::string> out;
    for (auto& n : listener->take_notifications()) out.push_back(n.payload);
    std::sort(out.begin(), out.end());
    return out;
  }

  QueueStorage h = handle();
  std::unique_ptr<db::Connection> listener = db.connect();
};

std::string told(std::int64_t job_id) { return R"({"job_id":)" + std::to_string(job_id) + R"(,"run_lease":1})"; }

TEST_F(QueueStorageBulk, CancelEveryPlaceInAFixedNumberOfStatements) {
  const Placed one = one_of_each(100);
  const Placed two = one_of_each(200);
  const Placed three = one_of_each(300);
  // One job of each place, then two of each: the same statements.
  const auto [few, few_ids] =
      cancel_counted({one.batch_receipt, 99, one.waiting, one.failed, one.deferred, one.leased, one.completed,
                      one.row_receipt});
  EXPECT_EQ(few_ids, (std::vector<std::int64_t>{one.batch_receipt, one.waiting, one.deferred, one.leased,
                                                one.row_receipt}));
  EXPECT_EQ(cancel_notifications(), (std::vector<std::string>{told(one.leased), told(one.row_receipt),
                                                              told(one.batch_receipt)}));
  const auto [more, more_ids] = cancel_counted({two.waiting, three.waiting, two.leased, three.leased, two.row_receipt,
                                                three.row_receipt, two.batch_receipt, three.batch_receipt,
                                                two.deferred, three.deferred, 98, 97});
  EXPECT_EQ(more, few);
  EXPECT_EQ(more_ids.size(), 10u);
  EXPECT_EQ(cancel_notifications().size(), 6u);

  // Every per-job effect of a single cancel.
  for (const Placed& p : {one, two, three}) {
    const std::string id = std::to_string(p.waiting);
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_tombstones WHERE job_id = " + id), 1);
    for (std::int64_t job : {p.waiting, p.leased, p.row_receipt, p.batch_receipt, p.deferred}) {
      EXPECT_EQ(rows("SELECT state FROM qel.terminal_jobs WHERE job_id = " + std::to_string(job)),
                (std::vector<std::string>{"cancelled"}))
          << job;
    }
    EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = " + std::to_string(p.row_receipt)),
              (std::vector<std::string>{"cancelled"}));
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.leases WHERE job_id = " + std::to_string(p.leased)), 0);
    EXPECT_EQ(rows("SELECT state FROM qel.terminal_jobs WHERE job_id = " + std::to_string(p.failed)),
              (std::vector<std::string>{"failed"}));
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.lease_claim_closure_batches WHERE outcome = 'cancelled'"),
            3);
  // Nothing is cancelled twice.
  const auto [again, again_ids] = cancel_counted({one.waiting, one.leased, two.deferred});
  EXPECT_TRUE(again_ids.empty());
  EXPECT_TRUE(cancel_notifications().empty());
}

TEST_F(QueueStorageBulk, CancelJobsAnswersEachIdOnceInTheCallersOrder) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 6; ++id) jobs.push_back(new_job(id, id % 2 ? "mail" : "sms"));
  enqueue(h, jobs);
  // A canonical row with an id the substrate does not hold is not touched.
  exec("INSERT INTO qel.jobs_hot (id, kind, queue) VALUES (50, 'canonical', 'mail')");
  auto out = h.cancel_jobs(db.pool(), {4, 1, 4, 99, 50, 6, 1, 3});
  ASSERT_TRUE(out.ok()) << out.error().debug();
  std::vector<std::int64_t> ids;
  for (const JobRow& job : *out) ids.push_back(job.id);
  EXPECT_EQ(ids, (std::vector<std::int64_t>{4, 1, 6, 3}));
  EXPECT_EQ(rows("SELECT state FROM qel.jobs_hot WHERE id = 50"), (std::vector<std::string>{"available"}));
  // The cursors of both lanes moved over their leading cancelled rows.
  EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')"),
            scalar<std::int64_t>("SELECT min(lane_seq) FROM qel.ready_entries WHERE job_id = 5"));
  EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'sms')"),
            scalar<std::int64_t>("SELECT min(lane_seq) FROM qel.ready_entries WHERE job_id = 2"));
}

// A cancel reads the waiting rows before it takes their lanes' claim gates,
// and under the gates only checks those rows by key. A claim in flight between
// the two decides: committed, the row is its job's running attempt and is
// cancelled as one (closed receipt, one notification, no tombstone); rolled
// back, the row still waits and is tombstoned.
// A drain (waiting_only) ends waiting jobs only: a row a claim took
// between the read and the lock is a running job's now, and stays one.
TEST_F(QueueStorageBulk, AClaimBetweenTheReadAndTheGatesLockDecidesWhatIsCancelled) {
  struct Case {
    bool commit;
    bool row_claims;
    bool waiting_only;
  };
  std::int64_t id = 0;
  for (const Case c : {Case{true, true, false}, Case{true, false, false}, Case{false, true, false},
                       Case{true, true, true}, Case{true, false, true}, Case{false, true, true}}) {
    ++id;
    SCOPED_TRACE("commit " + std::to_string(c.commit) + ", row claims " + std::to_string(c.row_claims) +
                 ", waiting only " + std::to_string(c.waiting_only));
    const std::string queue = "raced" + std::to_string(id);
    enqueue(h, {new_job(id, queue)});
    auto worker = db.connect();
    auto claiming = db::Transaction::begin(*worker);
    ASSERT_TRUE(claiming.ok());
    // The claimer moves the cursor after its commit, as workers do.
    auto claimed = claiming->query("SELECT job_id FROM qel_test.claim('qel', $1, 1, $2, 0, false)",
                                   db::Params().add(queue).add(c.row_claims ? 30.0 : 0.0));
    ASSERT_TRUE(claimed.ok()) << claimed.error().debug();
    ASSERT_EQ(claimed->rows(), 1);

    auto cancelling = std::async(std::launch::async, [&]() -> ModelResult<std::vector<JobRow>> {
      auto session = db.connect();
      QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(*session));
      QEL_TRY_ASSIGN(auto cancelled, h.cancel_set(tx, {id}, c.waiting_only));
      QEL_TRY_DB(tx.commit());
      std::vector<JobRow> jobs;
      for (auto& one : cancelled) jobs.push_back(std::move(one.job));
      return jobs;
    });
    bool waiting = false;
    for (int i = 0; i < 500 && !waiting; ++i) {
      waiting = scalar<bool>(
          "SELECT EXISTS (SELECT 1 FROM pg_locks AS l JOIN pg_stat_activity AS a ON a.pid = l.pid "
          "WHERE NOT l.granted AND a.query LIKE '%pg_advisory_xact_lock(gate, 1)%')");
      if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(waiting) << "the cancel did not wait for the claimer's lane";
    ASSERT_TRUE(c.commit ? claiming->commit().ok() : claiming->rollback().ok());
    auto out = cancelling.get();
    ASSERT_TRUE(out.ok()) << out.error().debug();
    const bool left_running = c.commit && c.waiting_only;
    ASSERT_EQ(out->size(), left_running ? 0u : 1u);
    if (!left_running) {
      EXPECT_EQ(out->front().id, id);
    }

    const std::string job = std::to_string(id);
    EXPECT_EQ(rows("SELECT state || ':' || run_lease FROM qel.terminal_jobs WHERE job_id = " + job),
              left_running ? std::vector<std::string>{}
                           : std::vector<std::string>{c.commit ? "cancelled:1" : "cancelled:0"});
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_tombstones WHERE job_id = " + job),
              c.commit ? 0 : 1);
    auto found = h.find_job(*conn, id);
    ASSERT_TRUE(found.ok() && found->has_value());
    EXPECT_EQ((*found)->state, left_running ? JobState::Running : JobState::Cancelled);
    EXPECT_EQ(cancel_notifications(),
              c.commit && !c.waiting_only ? std::vector<std::string>{told(id)} : std::vector<std::string>{});
  }
}

TEST_F(QueueStorageBulk, CursorMovesPassOverALaneAClaimerHolds) {
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  const std::int64_t start = scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')");
  auto jobs = h.cancel_jobs(db.pool(), {1});
  ASSERT_TRUE(jobs.ok());
  ASSERT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')"), start + 1);
  // A claimer holds the head: a later move does not wait for it (it tries
  // again for a moment and gives up), and the claimer's own pass over the
  // tombstone takes the cursor on.
  auto worker = db.connect();
  auto claiming = db::Transaction::begin(*worker);
  ASSERT_TRUE(claiming.ok());
  ASSERT_TRUE(claiming->query("SELECT 1 FROM qel.queue_claim_heads WHERE queue = 'mail' FOR UPDATE").ok());
  auto moved = std::async(std::launch::async, [&] {
    h.advance_claim_cursors(db.pool(), {{"mail", 2, 0, start + 2, start + 1}});
  });
  EXPECT_EQ(moved.wait_for(std::chrono::seconds(30)), std::future_status::ready) << "the move waited for the claimer";
  ASSERT_TRUE(claiming->rollback().ok());
  moved.wait();
  EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')"), start + 1);
}

// A move over a run of cancelled rows takes a cursor standing anywhere
// inside the run to its end (a claimer may have passed part of it first),
// and leaves a cursor outside the run where it is.
TEST_F(QueueStorageBulk, ACursorInsideACancelledRunMovesToItsEnd) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 8; ++id) jobs.push_back(new_job(id, "mail"));
  enqueue(h, jobs);
  const std::int64_t start = scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')");
  // The cursor never goes back, so the cases follow each other along the lane.
  struct Case {
    std::int64_t cursor, expected, next, after;
  };
  for (const Case c : {Case{0, 0, 2, 2}, Case{3, 2, 5, 5}, Case{5, 6, 8, 5}, Case{5, 2, 5, 5}}) {
    SCOPED_TRACE("cursor +" + std::to_string(c.cursor) + ", run +" + std::to_string(c.expected) + "..+" +
                 std::to_string(c.next));
    // The cursor is put in place directly (the rows it passes play claimed
    // ones), and the run's rows are cancelled, as a cancel leaves them.
    exec("SELECT qel.move_sequence_next(seq_name, " + std::to_string(start + c.cursor) +
         ") FROM qel.queue_claim_heads WHERE queue = 'mail'");
    ASSERT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')"), start + c.cursor);
    exec("SELECT qel_test.tombstone('qel', job_id) FROM qel.ready_entries WHERE queue = 'mail' AND lane_seq >= " +
         std::to_string(start + c.expected) + " AND lane_seq < " + std::to_string(start + c.next));
    h.advance_claim_cursors(db.pool(), {{"mail", 2, 0, start + c.next, start + c.expected}});
    EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.cursor('qel', 'mail')"), start + c.after);
  }
}

TEST_F(QueueStorageBulk, RetryFailedCancelledAndWaitingJobsInAFixedNumberOfStatements) {
  auto retry_counted = [&](const std::vector<std::int64_t>& ids) {
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(tx.ok());
    RecordingExecutor rec(*tx);
    auto out = h.retry_set(rec, ids);
    EXPECT_TRUE(out.ok()) << out.error().debug();
    EXPECT_TRUE(tx->commit().ok());
    std::vector<std::int64_t> answered;
    if (out.ok()) {
      for (const auto& job : *out) answered.push_back(job.id);
    }
    return std::pair{rec.statements.size(), answered};
  };
  const Placed one = one_of_each(100);
  const Placed two = one_of_each(200);
  const Placed three = one_of_each(300);
  // Cancelled jobs to retry besides the failed ones.
  ASSERT_TRUE(h.cancel_jobs(db.pool(), {one.waiting, two.waiting, three.waiting}).ok());
  exec("UPDATE qel.leases SET state = 'waiting_external'");

  const auto [few, few_ids] = retry_counted({one.completed, one.leased, 99, one.failed, one.waiting});
  EXPECT_EQ(few_ids, (std::vector<std::int64_t>{one.waiting, one.leased, one.failed}));
  const auto [more, more_ids] =
      retry_counted({three.failed, two.failed, two.waiting, three.waiting, two.leased, three.leased, 98});
  EXPECT_EQ(more, few);
  EXPECT_EQ(more_ids, (std::vector<std::int64_t>{two.waiting, two.leased, two.failed, three.waiting, three.leased,
                                                 three.failed}));
  for (const Placed& p : {one, two, three}) {
    for (std::int64_t job : {p.waiting, p.leased, p.failed}) {
      auto found = h.find_job(*conn, job);
      ASSERT_TRUE(found.ok() && found->has_value()) << job;
      EXPECT_EQ((*found)->state, JobState::Available) << job;
      EXPECT_EQ((*found)->attempt, 0) << job;
      EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.done_entries WHERE job_id = " + std::to_string(job)),
                0)
          << job;
    }
    EXPECT_EQ(rows("SELECT state FROM qel.terminal_jobs WHERE job_id = " + std::to_string(p.completed)),
              (std::vector<std::string>{"completed"}));
  }
}

}  // namespace
}  // namespace qel::queue_storage
