// Completing, failing and extending a job that waits for a callback, in both
// engines.
#include <gtest/gtest.h>

#include "admin/complete_external.h"
#include "admin_support.h"
#include "queue_storage/internal/queue_storage.h"

namespace qel::admin {
namespace {

using test_support::AdminTest;
using test_support::Engine;
using test_support::Hold;

// Drives complete_external, fail_external and heartbeat_external by callback id, once in each
// storage engine. The usual path is to insert a job, claim it under a callback id, call the
// function under test, then compare both the returned row and what qel.jobs shows. The claim has
// to come before the call, because it ties the id to a live attempt. An id that matches no such
// attempt gives CallbackNotFound, and in queue storage one that matches two gives UniqueConflict
// with nothing changed. Where the engines store or report things differently, queued() selects the
// expectation.
constexpr const char* kCallback = "0f5c2a9e-7b1d-4c3e-9a8f-112233445566";

// The decode result is unwrapped without a check, so pass only well-formed UUID text.
db::Uuid uuid(const std::string& text) { return db::PgType<db::Uuid>::decode(text).value(); }

// Tests on this fixture run once for each engine named in the instantiation at the end of the
// file, so a new test must hold in both or skip one.
class CompleteExternalTest : public AdminTest {
 protected:
  // Without run_lease the callback id alone selects the attempt; with it, the attempt's lease must
  // match as well.
  ModelResult<JobRow> complete(const std::string& callback, std::optional<std::int64_t> run_lease = std::nullopt) {
    // The payload text is a marker: the first test searches stored metadata and progress for
    // "secret-payload". Change both together, or that search would pass without testing anything.
    return complete_external(db.pool(), uuid(callback), Json{{"delivered", "secret-payload-text"}}, run_lease);
  }

  // Success becomes "ok", so comparing with an expected error text also fails readably when the
  // call unexpectedly succeeds.
  std::string error_of(const ModelResult<JobRow>& r) { return r.ok() ? "ok" : r.error().debug(); }

  // The job as qel.jobs shows it now.
  std::vector<std::string> shown(std::int64_t id, const std::string& columns) {
    // A row comes back as one string with its columns joined by "|" and booleans as t or f, such
    // as "completed|t|f|t".
    return rows("SELECT " + columns + " FROM qel.jobs WHERE id = " + std::to_string(id));
  }
};

TEST_P(CompleteExternalTest, WaitingAndRunningJobsCompleteOnce) {
  // A callback may also end an attempt that is still running, not just one already waiting for it.
  for (const std::string state : {"waiting_external", "running"}) {
    const std::string queue = "q_" + state;
    insert_job(queue, "k", "available", ", metadata", ", '{\"m\":1}'::jsonb");
    // The two passes share a database, so each has its own callback id and the second cannot match
    // anything left by the first.
    const std::string callback = state == "running" ? "aaaaaaaa-0000-4000-8000-000000000001" : kCallback;
    const auto id = claim(queue, state, callback);
    // Progress is seeded where each engine keeps it: in an attempt_state row under run lease 1,
    // the lease of this first claim, or on the job's own row.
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
    // Here the view gives "completed|t|f|t" in queue storage and "completed|t|t|t" in the
    // canonical engine; the third value differs because only queue storage keeps the progress.
    EXPECT_EQ(shown(id, "state, callback_id IS NULL, progress IS NULL, finalized_at IS NOT NULL"),
              (std::vector<std::string>{std::string("completed|t|") + (queued() ? "f" : "t") + "|t"}));
    // The callback's payload must not end up in the job's metadata or progress, whichever job is
    // looked at.
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.jobs WHERE metadata::text LIKE '%secret-payload%' "
                                   "OR progress::text LIKE '%secret-payload%'"),
              0);

    // Completion uses up the callback id, so a repeated delivery is told that it is unknown and
    // does not get the finished job again.
    auto again = complete(callback);
    EXPECT_EQ(error_of(again), "CallbackNotFound { callback_id: \"" + callback + "\" }") << state;
    // The live rows, lease and attempt state, must be gone, leaving exactly one closure that
    // records how the claim ended.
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
  // The claim gave the attempt run lease 1, so 7 does not match. The error is the same as for an
  // unknown id, and the job keeps waiting.
  EXPECT_EQ(error_of(complete(kCallback, 7)), std::string("CallbackNotFound { callback_id: \"") + kCallback + "\" }");
  EXPECT_EQ(shown(id, "state"), (std::vector<std::string>{"waiting_external"}));
  // The same id with the right lease still works, which shows that the refused call did not use it
  // up.
  auto done = complete(kCallback, 1);
  ASSERT_TRUE(done.ok()) << error_of(done);
  EXPECT_EQ(done->state, JobState::Completed);
}

TEST_P(CompleteExternalTest, EndedAttemptsAndUnknownIdsAreNotFound) {
  insert_job("q");
  const auto id = claim("q", "waiting_external", kCallback);
  // The attempt timed out and failed: its callback may still arrive.
  if (queued()) {
    // In queue storage the attempt is ended by cancelling the job through the engine itself.
    auto h = queue_storage::QueueStorage::for_schema("qel");
    ASSERT_TRUE(h.ok());
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto cancelled = h->cancel_job(*tx, id);
    ASSERT_TRUE(cancelled.ok() && cancelled->has_value());
    // The commit must come before complete(), which goes through the pool and would not see
    // uncommitted changes.
    ASSERT_TRUE(tx->commit().ok());
  } else {
    // The update does not touch callback_id, so finding the id on a row is not enough: the job's
    // state must count too.
    exec("UPDATE qel.jobs_hot SET state = 'failed', finalized_at = now() WHERE id = " + std::to_string(id));
  }
  EXPECT_EQ(error_of(complete(kCallback)), std::string("CallbackNotFound { callback_id: \"") + kCallback + "\" }");
  // The final state is cancelled in one engine and failed in the other, so the shared check is
  // only that the late callback did not complete the job.
  EXPECT_NE(shown(id, "state"), (std::vector<std::string>{"completed"}));
  EXPECT_EQ(error_of(complete("00000000-0000-4000-8000-000000000000")),
            "CallbackNotFound { callback_id: \"00000000-0000-4000-8000-000000000000\" }");
}

TEST_P(CompleteExternalTest, ReceiptOnlyAttemptHasNoCallbackToComplete) {
  if (!queued()) GTEST_SKIP() << "receipts exist only in queue storage";
  insert_job("q");
  // This claim carries no callback id, so kCallback belongs to no attempt although the job is
  // running.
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
  // Both leases survive and no terminal row appears, so the conflict is found before either
  // attempt is ended.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.leases"), 2);
  EXPECT_EQ(shown(first, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(shown(second, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.done_entries"), 0);
}

// Failing and extending an attempt by its callback id, beside completing it.
TEST_P(CompleteExternalTest, FailEndsTheAttemptWithTheCallersError) {
  for (const std::string state : {"waiting_external", "running"}) {
    const std::string queue = "f_" + state;
    insert_job(queue);
    const std::string callback = state == "running" ? "aaaaaaaa-0000-4000-8000-000000000002" : kCallback;
    const auto id = claim(queue, state, callback);

    auto failed = fail_external(db.pool(), uuid(callback), "the outside system gave up");
    ASSERT_TRUE(failed.ok()) << state << ": " << error_of(failed);
    EXPECT_EQ(failed->id, id);
    EXPECT_EQ(failed->state, JobState::Failed);
    EXPECT_TRUE(failed->finalized_at.has_value());
    EXPECT_FALSE(failed->callback_id.has_value());
    EXPECT_EQ(shown(id, "state, callback_id IS NULL, finalized_at IS NOT NULL"),
              (std::vector<std::string>{"failed|t|t"}));
    // One error entry with the caller's text and the attempt; queue storage
    // marks it terminal, as no retry follows.
    EXPECT_EQ(rows("SELECT e->>'error' || '|' || (e->>'attempt') || '|' || COALESCE(e->>'terminal', '-') FROM "
                   "qel.jobs, unnest(errors) AS e WHERE id = " + std::to_string(id)),
              (std::vector<std::string>{std::string("the outside system gave up|1|") + (queued() ? "true" : "-")}))
        << state;
    if (queued()) {
      EXPECT_EQ(rows("SELECT outcome FROM qel.lease_claim_closures WHERE job_id = " + std::to_string(id)),
                (std::vector<std::string>{"failed"}));
    }
    // Failing ends the attempt just as completing does, so the id cannot be used a second time.
    EXPECT_EQ(error_of(fail_external(db.pool(), uuid(callback), "again")),
              "CallbackNotFound { callback_id: \"" + callback + "\" }")
        << state;
  }
}

TEST_P(CompleteExternalTest, HeartbeatMovesOnlyAWaitingAttemptsDeadline) {
  insert_job("q");
  const auto waiting = claim("q", "waiting_external", kCallback);
  auto beat = heartbeat_external(db.pool(), uuid(kCallback), 7200);
  ASSERT_TRUE(beat.ok()) << error_of(beat);
  EXPECT_EQ(beat->id, waiting);
  EXPECT_EQ(beat->state, JobState::WaitingExternal);
  ASSERT_TRUE(beat->callback_timeout_at.has_value());
  // The new deadline is 7200 seconds from the call, checked with 10 seconds of slack on either
  // side for the time between the call and this query.
  EXPECT_EQ(shown(waiting, "state, callback_timeout_at BETWEEN now() + interval '7190 seconds' AND "
                           "clock_timestamp() + interval '7210 seconds'"),
            (std::vector<std::string>{"waiting_external|t"}));

  // A running attempt has no callback deadline; an unknown id has none.
  insert_job("r");
  const std::string running_callback = "aaaaaaaa-0000-4000-8000-000000000003";
  const auto running = claim("r", "running", running_callback);
  for (const std::string& callback : {running_callback, std::string("00000000-0000-4000-8000-000000000000")}) {
    EXPECT_EQ(error_of(heartbeat_external(db.pool(), uuid(callback), 60)),
              "CallbackNotFound { callback_id: \"" + callback + "\" }");
  }
  EXPECT_EQ(shown(running, "state"), (std::vector<std::string>{"running"}));
}

TEST_P(CompleteExternalTest, OneCallbackIdOnTwoLiveAttemptsIsNeitherFailedNorExtended) {
  if (!queued()) GTEST_SKIP() << "the canonical table keeps callback ids unique";
  insert_job("q");
  insert_job("q");
  const auto first = claim("q", "waiting_external", kCallback);
  const auto second = claim("q", "waiting_external", kCallback);
  // The deadlines are saved as text before the calls, so the comparison below shows a move of
  // either one.
  const auto deadlines = rows("SELECT callback_timeout_at::text FROM qel.leases ORDER BY job_id");
  EXPECT_EQ(error_of(fail_external(db.pool(), uuid(kCallback), "boom")),
            "UniqueConflict { constraint: Some(\"callback_id_one_attempt\") }");
  EXPECT_EQ(error_of(heartbeat_external(db.pool(), uuid(kCallback), 60)),
            "UniqueConflict { constraint: Some(\"callback_id_one_attempt\") }");
  EXPECT_EQ(rows("SELECT callback_timeout_at::text FROM qel.leases ORDER BY job_id"), deadlines);
  EXPECT_EQ(shown(first, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(shown(second, "state"), (std::vector<std::string>{"waiting_external"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.done_entries"), 0);
}

INSTANTIATE_TEST_SUITE_P(Engines, CompleteExternalTest, ::testing::Values(Engine::Canonical, Engine::QueueStorage),
                         test_support::engine_name);

}  // namespace
}  // namespace qel::admin
