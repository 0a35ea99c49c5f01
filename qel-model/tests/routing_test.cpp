// The engine decision of an operation, made inside the transaction that
// acts: a storage transition step waits for that transaction, and a reading
// operation pays for the decision in the round trip of its first statements.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "admin/job_dump.h"
#include "admin/job_reads.h"
#include "admin_support.h"
#include "db/transaction.h"
#include "routing/routing.h"

namespace qel::routing {
namespace {

using admin::test_support::AdminTest;
using admin::test_support::Engine;
using admin::test_support::prepare_for_mixed;

// Whether the session `pid` waits for a lock now, looked at until it does
// or five seconds have passed.
bool waits_for_lock(db::Connection& observer, int pid) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    auto waiting = observer.query_scalar<bool>(
        "SELECT coalesce((SELECT wait_event_type = 'Lock' FROM pg_stat_activity WHERE pid = $1), false)",
        db::Params().add(pid));
    if (waiting.ok() && *waiting) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class RoutingTest : public ::testing::Test {
 protected:
  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(RoutingTest, ATransitionStepWaitsUntilTheActingTransactionEnds) {
  prepare_for_mixed(*conn);
  auto begun = begin_on_engine(db.pool());
  ASSERT_TRUE(begun.ok()) << begun.error().debug();
  EXPECT_FALSE(begun->engine.queue_storage.has_value());
  EXPECT_FALSE(begun->engine.mixed);

  auto stepper = db.connect();
  const int stepper_pid = stepper->backend_pid();
  auto step = std::async(std::launch::async, [&] {
    return stepper->query_scalar<std::string>("SELECT state FROM qel.storage_enter_mixed_transition()");
  });
  ASSERT_TRUE(waits_for_lock(*conn, stepper_pid));

  // The action the decision named, on the engine it named, with the step
  // still waiting.
  auto inserted = begun->tx.query_scalar<std::int64_t>(
      "INSERT INTO qel.jobs_hot (kind, queue) VALUES ('k', 'decided') RETURNING id");
  ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
  ASSERT_TRUE(begun->tx.commit().ok());

  auto stepped = step.get();
  ASSERT_TRUE(stepped.ok()) << stepped.error().debug();
  EXPECT_EQ(*stepped, "mixed_transition");
  auto after = begin_on_engine(db.pool());
  ASSERT_TRUE(after.ok()) << after.error().debug();
  EXPECT_TRUE(after->engine.queue_storage.has_value());
  EXPECT_TRUE(after->engine.mixed);
}

// A producer holds the view qel.jobs from an earlier statement of its
// transaction and inserts through it while enter-mixed-transition runs. A
// step that took the routing lock before the view waited for the producer's
// view lock while the producer's insert trigger waited for the routing lock.
TEST_F(RoutingTest, EnterMixedAndAProducerWritingThroughTheViewDoNotDeadlock) {
  prepare_for_mixed(*conn);
  auto producer = db.connect();
  auto ptx = db::Transaction::begin(*producer);
  ASSERT_TRUE(ptx.ok());
  ASSERT_TRUE(ptx->query("SELECT count(*) FROM qel.jobs").ok());

  auto stepper = db.connect();
  const int stepper_pid = stepper->backend_pid();
  auto step = std::async(std::launch::async, [&] {
    return stepper->query_scalar<std::string>("SELECT state FROM qel.storage_enter_mixed_transition()");
  });
  ASSERT_TRUE(waits_for_lock(*conn, stepper_pid));

  auto inserted = ptx->query_scalar<std::int64_t>(
      "INSERT INTO qel.jobs (kind, queue) VALUES ('k', 'produced') RETURNING id");
  ASSERT_TRUE(inserted.ok()) << inserted.error().debug();
  ASSERT_TRUE(ptx->commit().ok());
  auto stepped = step.get();
  ASSERT_TRUE(stepped.ok()) << stepped.error().debug();
  EXPECT_EQ(*stepped, "mixed_transition");
  // The producer chose its engine before the step: the job is canonical.
  auto canonical = conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel.jobs_hot WHERE id = $1",
                                                    db::Params().add(*inserted));
  ASSERT_TRUE(canonical.ok());
  EXPECT_EQ(*canonical, 1);
}

// A step waits a few seconds for the admin actions ahead of it, then gives
// up, so that the producers queued behind it are not held for longer.
TEST_F(RoutingTest, AStepBehindALongActionGivesUpWithAClearMessage) {
  prepare_for_mixed(*conn);
  auto begun = begin_on_engine(db.pool());
  ASSERT_TRUE(begun.ok()) << begun.error().debug();
  auto stepper = db.connect();
  auto step = stepper->query_scalar<std::string>("SELECT state FROM qel.storage_enter_mixed_transition()");
  ASSERT_FALSE(step.ok());
  EXPECT_EQ(step.error().message, "an admin action is in progress; try again");
  EXPECT_EQ(step.error().sqlstate, "55P03");
  ASSERT_TRUE(begun->tx.commit().ok());
  auto state = conn->query_scalar<std::string>("SELECT state FROM qel.storage_status()");
  ASSERT_TRUE(state.ok());
  EXPECT_EQ(*state, "prepared");
}

TEST_F(RoutingTest, AFailedFormChangesNothingAndTheDecisionIsNotKept) {
  auto failed = on_engine(
      db.pool(),
      [](db::Transaction& tx) -> ModelResult<int> {
        QEL_TRY_DB(tx.query("INSERT INTO qel.jobs_hot (kind, queue) VALUES ('k', 'undone')"));
        return Err{ModelError::Validation{"refused"}};
      },
      [](db::Transaction&, const queue_storage::QueueStorage&) -> ModelResult<int> { return 0; });
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().message(), "validation error: refused");
  auto left = conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel.jobs_hot WHERE queue = 'undone'");
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(*left, 0);
}

// A job's dump and its view (the admin API's job read), in either engine:
// the decision, then the job, its dead-letter row and (the view) the
// descriptors, sent with the commit.
class RoutingRoundTripTest : public AdminTest {
 protected:
  // Checks that `read` of a job costs at most two round trips, on a session
  // just connected (whose statements are prepared on the way) and again on
  // the same session.
  template <class Read>
  void expect_two_round_trips(Read&& read) {
    const auto id = insert_job("q");
    admin::test_support::OneSessionPool one(db.url());
    ASSERT_TRUE(one.ok());
    for (const char* when : {"first", "again"}) {
      const auto before = one.trips();
      auto found = read(*one.pool, id);
      const auto after = one.trips();
      ASSERT_TRUE(found.ok()) << found.error().debug();
      EXPECT_EQ(found->job.id, id);
      EXPECT_LE(after - before, 2u) << when;
    }
  }
};

TEST_P(RoutingRoundTripTest, AJobDumpTakesTwoRoundTrips) { expect_two_round_trips(admin::dump_job); }

TEST_P(RoutingRoundTripTest, AJobViewTakesTwoRoundTrips) { expect_two_round_trips(admin::job_view); }

INSTANTIATE_TEST_SUITE_P(Engines, RoutingRoundTripTest, ::testing::Values(Engine::Canonical, Engine::QueueStorage),
                         admin::test_support::engine_name);

}  // namespace
}  // namespace qel::routing
