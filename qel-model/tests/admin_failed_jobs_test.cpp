// Failed jobs in bulk in queue storage: retry by kind and by queue, and
// discard, with the substrate's bookkeeping (terminal counts, receipts,
// unique claims) kept right.
#include <gtest/gtest.h>

#include "admin/job_actions.h"
#include "admin/job_reads.h"
#include "queue_storage_support.h"

namespace qel::admin {
namespace {

using queue_storage::DoneEntry;
using queue_storage::NewReadyEntry;
using queue_storage::test_support::done_from;
using queue_storage::test_support::new_job;

// Tests bulk discard and retry of failed jobs in queue storage, checking rows, counts and unique
// claims afterwards. Jobs go in through enqueue_unique, fail_all then claims a queue and writes
// failed terminal rows, and only then does the admin call under test run. That order matters,
// since fail_all finds its jobs in the ready entries. This time is the one given to the failed
// rows.
const Timestamp kFailedAt = Timestamp(std::chrono::seconds(1'700'000'100));

class FailedJobsTest : public queue_storage::test_support::QueueStorageTest {
 protected:
  void SetUp() override {
    QueueStorageTest::SetUp();
    // Registers queue storage as a backend. The admin calls below receive only a pool, so the
    // engine has to be found from the database.
    exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel')");
  }

  // A job with a unique key that every state but scheduled claims.
  NewReadyEntry unique_job(std::int64_t id, const std::string& queue) {
    auto e = new_job(id, queue, 2, Timestamp(std::chrono::seconds(1'600'000'000)));
    // The key differs by the id's low byte: 9001 gives 41 and 9004 gives 44. Ids that are 256
    // apart would share a key.
    e.unique_key = db::Bytes{static_cast<std::uint8_t>(id % 256), 7};
    e.unique_states = "01111111";
    return e;
  }

  void enqueue_unique(std::vector<NewReadyEntry> jobs) {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto n = h.enqueue_jobs(*tx, std::move(jobs), JobState::Scheduled);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    ASSERT_TRUE(tx->commit().ok());
  }

  // A worker claims every job of the queue and its attempts fail for good.
  void fail_all(const std::string& queue) {
    exec("SELECT count(*) FROM qel_test.claim('qel', '" + queue + "', 100, 30, 0, true)");
    std::vector<DoneEntry> done;
    // Claiming leaves the ready rows in place, so they still list the queue's jobs at this point.
    for (const auto& line : rows("SELECT job_id FROM qel.ready_entries WHERE queue = '" + queue + "'")) {
      done.push_back(done_from(ready_entry(std::stoll(line)), JobState::Failed, kFailedAt));
    }
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto r = h.insert_done_entries(*tx, done, JobState::Running);
    ASSERT_TRUE(r.ok()) << r.error().debug();
    ASSERT_TRUE(tx->commit().ok());
  }

  // Counts claims over all queues, not those of one job.
  std::int64_t claims() { return scalar<std::int64_t>("SELECT count(*) FROM qel.job_unique_claims"); }

  queue_storage::QueueStorage h = handle();
};

TEST_F(FailedJobsTest, DiscardDeletesTerminalAndDeadLetterRowsAndReleasesOnlyDeadJobsClaims) {
  enqueue_unique({unique_job(9001, "mail"), unique_job(9002, "mail"), unique_job(9003, "dead"),
                  unique_job(9004, "live")});
  fail_all("mail");
  fail_all("dead");
  auto moved = h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, std::string("dead"), "manual");
  ASSERT_TRUE(moved.ok()) << moved.error().debug();
  ASSERT_EQ(*moved, 1u);
  // Job 9004 waits in its queue to run again, beside a stale failed row of
  // an earlier attempt.
  auto stale = done_from(ready_entry(9004), JobState::Failed, kFailedAt);
  stale.run_lease = 0;
  {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    ASSERT_TRUE(h.insert_done_entries(*tx, {stale}, JobState::Available).ok());
    ASSERT_TRUE(tx->commit().ok());
  }
  // All four jobs hold their claim, including 9003, whose move to the dead-letter rows did not
  // release it.
  ASSERT_EQ(claims(), 4);
  const auto before = scalar<std::int64_t>("SELECT count(*) FROM qel.terminal_jobs WHERE state = 'failed'");

  auto discarded = discard_failed(db.pool(), "test_job");
  ASSERT_TRUE(discarded.ok()) << discarded.error().debug();
  // The count is of rows, not dead jobs: two failed in mail, one dead letter and the stale row of
  // 9004. Only three claims go, as 9004 still waits to run and must keep its own.
  EXPECT_EQ(*discarded, 4u);
  EXPECT_EQ(rows("SELECT job_id FROM qel.job_unique_claims"), (std::vector<std::string>{"9004"}));
  // The terminal rows drop by three and not four, because the dead-letter row is not among them.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.terminal_jobs WHERE state = 'failed'"), before - 3);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.dlq_entries"), 0);
  // The dead-letter job is gone, not running again on its old receipt.
  auto listed = list_jobs(db.pool(), {});
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ(listed->front().id, 9004);
}

TEST_F(FailedJobsTest, RetryByKindAndByQueue) {
  enqueue_unique({unique_job(9101, "mail"), unique_job(9102, "mail"), unique_job(9103, "other")});
  fail_all("mail");
  fail_all("other");
  exec("UPDATE qel.queue_terminal_rollups SET pruned_failed_count = 5 WHERE queue = 'mail'");
  // The sum is read back instead of assuming 5, since the update touches however many rollup rows
  // the queue has, possibly none.
  const auto pruned = scalar<std::int64_t>(
      "SELECT COALESCE(sum(pruned_failed_count), 0)::bigint FROM qel.queue_terminal_rollups WHERE queue = 'mail'");

  auto by_queue = retry_failed_by_queue(db.pool(), "mail");
  ASSERT_TRUE(by_queue.ok()) << by_queue.error().debug();
  EXPECT_EQ(by_queue->matched, 2u);
  ASSERT_EQ(by_queue->retried.size(), 2u);
  EXPECT_EQ(by_queue->retried[0].state, JobState::Available);
  EXPECT_EQ(by_queue->pruned_failed_count, std::optional<std::uint64_t>(static_cast<std::uint64_t>(pruned)));
  // A retry by queue must leave failed jobs of the same kind in other queues alone.
  auto other = get_job(db.pool(), 9103);
  ASSERT_TRUE(other.ok());
  EXPECT_EQ(other->state, JobState::Failed);

  auto by_kind = retry_failed_by_kind(db.pool(), "test_job");
  ASSERT_TRUE(by_kind.ok()) << by_kind.error().debug();
  // Only 9103 is still failed, as the mail jobs were made available above. The pruned count is
  // reported by queue only, so it is absent here.
  EXPECT_EQ(by_kind->matched, 1u);
  EXPECT_EQ(by_kind->retried.size(), 1u);
  EXPECT_FALSE(by_kind->pruned_failed_count.has_value());
  // A second retry finds nothing left and succeeds with an empty result.
  auto none = retry_failed_by_kind(db.pool(), "test_job");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->matched, 0u);
  EXPECT_TRUE(none->retried.empty());
}

}  // namespace
}  // namespace qel::admin
