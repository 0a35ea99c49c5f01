// Completing a job that waits for a callback, in both engines.
#include <gtest/gtest.h>

#include "admin/complete_external.h"
#include "admin_support.h"
#include "queue_storage/queue_storage.h"

namespace qel::admin {
namespace {

using test_support::AdminTest;
using test_support::Engine;
using test_support::Hold;

constexpr const char* kCallback = "0f5c2a9e-7b1d-4c3e-9a8f-112233445566";

db::Uuid uuid(const std::string& text) { return db::PgType<db::Uuid>::decode(text).value(); }

class CompleteExternalTest : public AdminTest {
 protected:
  ModelResult<JobRow> complete(const std::string& callback, std::optional<std::int64_t> run_lease = std::nullopt) {
    return complete_external(db.pool(), uuid(callback), Json{{"delivered", "secret-payload-text"}}, run_lease);
  }

  std::string error_of(const ModelResult<JobRow>& r) { return r.ok() ? "ok" : r.error().debug(); }

  // The job as qel.jobs shows it now.
  std::vector<std::string> shown(std::int64_t id, const std::string& columns) {
    return rows("SELECT " + columns + " FROM qel.jobs WHERE id = " + std::to_string(id));
  }
};

TEST_P(CompleteExternalTest, WaitingAndRunningJobsCompleteOnce) {
  for (const std::string state : {"waiting_external", "running"}) {
    const std::string queue = "q_" + state;
    insert_job(queue, "k", "available", ", metadata", ", '{\"m\":1}'::jsonb");
    const std::string callback = state == "running" ? "aaaaaaaa-0000-4000-8000-000000000001" : kCallback;
    const auto id = claim(queue, state, callback);
    if (queued()) {
      exec("INSERT INTO qel.attempt_state (job_id, run_lease, progress) VALUES (" + std::to_string(id) +
           ", 1, '{\"pct\":70}')");
    } else {
      exec("UPDATE qel.jobs_hot SET progress = '{\"pct\":70}' WHERE id = " + std::to_string(id));
    }

    auto done = complete(callback);
    ASSERT_TRUE(done.ok()) << state << ": " << error_of(done);
    EXPECT_EQ(done->id, id);
    EXPECT_EQ(done->state, JobState::Completed);
    EXPECT_TRUE(done->finalized_at.has_value());
    EXPECT_EQ(done->attempt, 1);
    EXPECT_EQ(done->run_lease, 1);
    EXPECT_FALSE(done->callback_id.has_value());
    EXPECT_FALSE(done->heartbeat_at.has_value());
    EXPECT_FALSE(done->deadline_at.has_value());
    EXPECT_EQ(done->metadata.text(), "{\"m\":1}");
    // The canonical form clears progress; queue storage keeps the attempt's
    // last progress on its terminal row.
    EXPECT_EQ(done->progress ? done->progress->text() : "null", queued() ? "{\"pct\":70}" : "null") << state;
    EXPECT_EQ(shown(id, "state, callback_id IS NULL, progress IS NULL, finalized_at IS NOT NULL"),
              (std::vector<std::string>{std::string("completed|t|") + (queued() ? "f" : "t") + "|t"}));
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.jobs WHERE metadata::text LIKE '%secret-payload%' "
                                   "OR progress::text LIKE '%secret-payload%'"),
              0);

    auto again = complete(callback);
    EXPECT_EQ(error_of(again), "CallbackNotFound { callback_id: \"" + callback + "\" }") << state;
    if (queued()) {
      EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.leases WHERE job_id = " + std::to_string(id)), 0);
      EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.attempt_state WHERE job_id = " + std::to_string(id)),
                0);
      EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = " + std::to_string(id)),
                (std::vector<std::string>{"completed"}));
    }
  }
}

TEST_P(CompleteExternalTest, RunLeaseMustMatchWhenGiven) {
  insert_job("q");
  const auto id = claim("q", "waiting_external", kCallback);
  EXPECT_EQ(error_of(complete(kCallback, 7)), std::string("CallbackNotFound { callback_id: \"") + kCallback + "\" }");
  EXPECT_EQ(shown(id, "state"), (std::vector<std::string>{"waiting_external"}));
  auto done = complete(kCallback, 1);
  ASSERT_TRUE(done.ok()) << error_of(done);
  EXPECT_EQ(done->state, JobState::Completed);
}

TEST_P(CompleteExternalTest, EndedAttemptsAndUnknownIdsAreNotFound) {
  insert_job("q");
  const auto id = claim("q", "waiting_external", kCallback);
  // The attempt timed out and failed: its callback may still arrive.
  if (queued()) {
    auto h = queue_storage::QueueStorage::for_schema("qel");
    ASSERT_TRUE(h.ok());
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto cancelled = h->cancel_job(*tx, id);
    ASSERT_TRUE(cancelled.ok() && cancelled->has_value());
    ASSERT_TRUE(tx->commit().ok());
  } else {
    exec("UPDATE qel.jobs_hot SET state = 'failed', finalized_at = now() WHERE id = " + std::to_string(id));
  }
  EXPECT_EQ(error_of(complete(kCallback)), std::string("CallbackNotFound { callback_id: \"") + kCallback + "\" }");
  EXPECT_NE(shown(id, "state"), (std::vector<std::string>{"completed"}));
  EXPECT_EQ(error_of(complete("00000000-0000-4000-8000-000000000000")),
            "CallbackNotFound { callback_id: \"00000000-0000-4000-8000-000000000000\" }");
}

TEST_P(CompleteExternalTest, ReceiptOnlyAttemptHasNoCallbackToComplete) {
  if (!queued()) GTEST_SKIP() << "receipts exist only in queue storage";
  insert_job("q");
  claim("q", "running", std::nullopt, Hold::RowReceipt);
  EXPECT_EQ(error_of(complete(kCallback)), std::string("CallbackNotFound { callback_id: \"") + kCallback + "\" }");
}

TEST_P(CompleteExternalTest, OneCallbackIdOnTwoLiveAttemptsCompletesNeither) {
  if (!queued()) GTEST_SKIP() << "the canonical table keeps callback ids unique";
  insert_job("q");
  insert_job("q");
  const auto first = claim("q", "waiting_external", kCallback);
  const auto second = claim("q", "waiting_external", kCallback);
  auto out = complete(kCallback);
  EXPECT_EQ(error_of(out), "UniqueConflict { constraint: Some(\"callback_id_one_attempt\") }");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.leases"), 2);
  EXPECT_EQ(shown(first, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(shown(second, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.done_entries"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompleteExternalTest, ::testing::Values(Engine::Canonical, Engine::QueueStorage),
                         test_support::engine_name);

}  // namespace
}  // namespace qel::admin
