// Which row is a job's current attempt in queue storage is read in several
// places: the compatibility view qel.jobs, the rendered rule itself, find_job,
// and the administration prelude current_jobs. Over a table of jobs in every
// state they must agree.
#include <gtest/gtest.h>

#include <map>
#include <set>
#include <thread>

#include "admin/internal/current_jobs.h"
#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::done_from;
using test_support::new_job;

// Builds one table of jobs, each brought to a different state by enqueue, claim, lease, finish,
// cancel, retry or dead-letter steps, and checks that the readings of the current attempt agree on
// it. The fixture's helpers write the receipt, lease and terminal rows, and job_table strings them
// together and returns the expected state by job id. Two tests call job_table first and compare
// the readings as ordered lists of text rows. A third needs no jobs: it checks from several
// threads that handles on one schema share a single rendered rule.
const Timestamp kDone = Timestamp(std::chrono::seconds(1'700'000'100));

class QueueStorageCurrentAttempt : public test_support::QueueStorageTest {
 protected:
  // Takes one job, so the queue must hold just the job meant. The number passed for row_claims
  // picks the receipt: 30.0 leaves a row in lease_claims, 0.0 an entry in lease_claim_batches.
  void claim(const std::string& queue, bool row_claims) {
    auto r = conn->query("SELECT job_id FROM qel_test.claim('qel', $1, 1, $2, 0, true)",
                         db::Params().add(queue).add(row_claims ? 30.0 : 0.0));
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  // Copies the job's lease_claims row into a lease, so claim(queue, true) must come first. After a
  // batch claim the SELECT finds no row and the INSERT adds nothing, without an error.
  void lease(std::int64_t job_id, const std::string& state) {
    exec(
        "INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, queue, state, "
        "priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at) SELECT 0, 0, "
        "ready_slot, ready_generation, job_id, queue, '" +
        state +
        "', priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, claimed_at FROM qel.lease_claims "
        "WHERE job_id = " +
        std::to_string(job_id));
  }
  // Builds the terminal row from the job's ready entry, with Running as the state it leaves. An
  // ASSERT that fails here ends only this helper, and job_table goes on with its next case.
  void terminal(std::int64_t job_id, JobState state) {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(h.insert_done_entries(*tx, {done_from(ready_entry(job_id), state, kDone)}, JobState::Running).ok());
    ASSERT_TRUE(tx->commit().ok());
  }

  // The name appears only in failure messages. The state is spelled as the view and
  // job_state::as_str give it, because it is compared as text.
  struct Case {
    std::string name;
    std::string state;
  };
  // One job per case, each in a queue of its own, routed to the default
  // substrate; the expected state is the one every reading must show.
  std::map<std::int64_t, Case> job_table();

  QueueStorage h = handle();
};

std::map<std::int64_t, QueueStorageCurrentAttempt::Case> QueueStorageCurrentAttempt::job_table() {
  std::map<std::int64_t, Case> cases;
  // The ASSERT macros need a function that returns void, so a failure here is recorded and an
  // empty map returned. The tests stop on that empty map.
  if (!*conn->query_scalar<bool>("SELECT qel.storage_auto_finalize_if_fresh('qel')")) {
    ADD_FAILURE() << "the default substrate was not routed to";
    return cases;
  }
  std::int64_t id = 0;
  // Ids count up from 1 and name the queue: the first job is id 1 in q1. The returned id lets a
  // case claim from that queue and act on that job alone.
  auto job = [&](const std::string& name, const std::string& state) {
    ++id;
    cases[id] = {name, state};
    enqueue(h, {new_job(id, "q" + std::to_string(id))});
    return id;
  };
  const std::string q = "q";
  job("waiting", "available");
  claim(q + std::to_string(job("running, row receipt only", "running")), true);
  claim(q + std::to_string(job("running, batch receipt only", "running")), false);
  {
    // The row receipt stays beside the lease made from it, so the readings must give one row for
    // the job and not two.
    const auto leased = job("running with a lease", "running");
    claim(q + std::to_string(leased), true);
    lease(leased, "running");
  }
  {
    const auto waiting = job("waiting for a callback", "waiting_external");
    claim(q + std::to_string(waiting), true);
    lease(waiting, "waiting_external");
  }
  {
    const auto done = job("completed", "completed");
    claim(q + std::to_string(done), true);
    terminal(done, JobState::Completed);
  }
  {
    const auto compact = job("completed in a receipt batch", "completed");
    claim(q + std::to_string(compact), false);
    // The arrays run in parallel, one element per job, and hold a single job here. The run lease
    // and attempt are written as 1, those of a first claim, since the values come from the ready
    // entry and not from the receipt. The closure that follows can cover the whole batch with a
    // count of 1 because the claim took only this job.
    exec(
        "INSERT INTO qel.receipt_completion_batches (ready_slot, ready_generation, claim_slot, queue, priority, "
        "enqueue_shard, completed_count, job_ids, run_leases, lane_seqs, attempts, attempted_ats) SELECT "
        "ready_slot, ready_generation, 0, queue, priority, enqueue_shard, 1, ARRAY[job_id], ARRAY[1::bigint], "
        "ARRAY[lane_seq], ARRAY[1::smallint], ARRAY[clock_timestamp()] FROM qel.ready_entries WHERE job_id = " +
        std::to_string(compact));
    // The worker closes the receipt with the same commit.
    exec(
        "INSERT INTO qel.lease_claim_closure_batches (claim_slot, ready_slot, ready_generation, outcome, "
        "closed_count, receipt_ids, receipt_ranges, closed_at) SELECT b.claim_slot, b.ready_slot, "
        "b.ready_generation, 'completed', 1, b.receipt_ids, b.receipt_ranges, clock_timestamp() FROM "
        "qel.lease_claim_batches AS b WHERE " +
        std::to_string(compact) + " = ANY(b.job_ids)");
  }
  {
    const auto failed = job("failed", "failed");
    claim(q + std::to_string(failed), true);
    terminal(failed, JobState::Failed);
  }
  // Records a failure without ending the table, so the remaining cases are still built and
  // compared.
  auto ok = [](const auto& result, const std::string& name) {
    if (!result.ok()) ADD_FAILURE() << name << ": " << result.error().debug();
  };
  {
    const auto cancelled = job("cancelled while waiting", "cancelled");
    ok(h.cancel_jobs(db.pool(), {cancelled}), "cancel while waiting");
  }
  {
    const auto cancelled = job("cancelled while running", "cancelled");
    claim(q + std::to_string(cancelled), false);
    ok(h.cancel_jobs(db.pool(), {cancelled}), "cancel while running");
  }
  {
    const auto cancelled = job("cancelled while running under a row receipt", "cancelled");
    claim(q + std::to_string(cancelled), true);
    ok(h.cancel_jobs(db.pool(), {cancelled}), "cancel under a row receipt");
  }
  {
    // The first attempt was claimed and failed before the retry. A reading that still went by
    // either would show running or failed instead of available.
    const auto retried = job("failed, then retried", "available");
    claim(q + std::to_string(retried), true);
    terminal(retried, JobState::Failed);
    ok(h.retry_jobs(db.pool(), {retried}), "retry");
  }
  {
    // The first run is claimed with a row receipt and the second with a batch receipt, so the
    // attempts of one job are recorded in different tables.
    const auto again = job("failed, retried, running again", "running");
    claim(q + std::to_string(again), true);
    terminal(again, JobState::Failed);
    ok(h.retry_jobs(db.pool(), {again}), "retry before the second run");
    claim(q + std::to_string(again), false);
  }
  {
    const auto again = job("cancelled, retried, completed", "completed");
    ok(h.cancel_jobs(db.pool(), {again}), "cancel before the retry");
    ok(h.retry_jobs(db.pool(), {again}), "retry after the cancel");
    claim(q + std::to_string(again), true);
    terminal(again, JobState::Completed);
  }
  {
    // The move is given this job's own queue, as the case named failed must keep its terminal row.
    // Both are expected to read as failed, wherever the row is kept.
    const auto dead = job("dead-lettered", "failed");
    claim(q + std::to_string(dead), true);
    terminal(dead, JobState::Failed);
    ok(h.bulk_move_failed_to_dlq(db.pool(), std::nullopt, q + std::to_string(dead), "manual"), "dead-letter move");
  }
  ++id;
  cases[id] = {"scheduled", "scheduled"};
  // Deferred jobs are inserted directly and have no ready entry or receipt. This one has never
  // run, hence attempt and run lease 0; the retryable one below has run once, hence 1 and an
  // attempted_at.
  exec(
      "INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
      "run_at, created_at) VALUES (" +
      std::to_string(id) + ", 'k', 'later', '{}', 'scheduled', 2, 0, 0, 25, now() + interval '1 hour', now())");
  ++id;
  cases[id] = {"retryable", "retryable"};
  exec(
      "INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, "
      "run_at, attempted_at, created_at) VALUES (" +
      std::to_string(id) +
      ", 'k', 'later', '{}', 'retryable', 2, 1, 1, 25, now() + interval '1 minute', now(), now())");
  return cases;
}

TEST_F(QueueStorageCurrentAttempt, ViewFindJobAndCurrentJobsAgree) {
  const auto cases = job_table();
  ASSERT_FALSE(cases.empty());
  std::vector<std::int64_t> ids;
  for (const auto& [job_id, c] : cases) ids.push_back(job_id);
  const auto view = rows("SELECT id, state FROM qel.jobs ORDER BY id");
  // The prelude is SQL text put in front of a SELECT, which can then read current_jobs by name.
  const auto current = rows(admin::current_jobs_prelude(h) + "SELECT job_id, state FROM current_jobs ORDER BY job_id");
  auto found = h.find_jobs(*conn, ids);
  ASSERT_TRUE(found.ok()) << found.error().debug();
  std::vector<std::string> expected, from_find;
  // The map is ordered by id, so the expected rows come out in the order of the queries, starting
  // with 1|available.
  for (const auto& [job_id, c] : cases) expected.push_back(std::to_string(job_id) + "|" + c.state);
  // The rows are not sorted here, so find_jobs must also answer in the ascending order of the ids
  // it was given.
  for (const JobRow& row : *found) {
    from_find.push_back(std::to_string(row.id) + "|" + std::string(job_state::as_str(row.state)));
  }
  EXPECT_EQ(view, expected);
  EXPECT_EQ(current, expected);
  EXPECT_EQ(from_find, expected);
  for (const auto& [job_id, c] : cases) {
    auto one = h.find_job(*conn, job_id);
    ASSERT_TRUE(one.ok() && one->has_value()) << c.name;
    EXPECT_EQ(job_state::as_str((*one)->state), c.state) << c.name;
  }
}

// The rendered rule, run as it is, gives for every job the state and run
// lease that the compatibility view shows.
TEST_F(QueueStorageCurrentAttempt, RenderedRuleGivesTheViewsRows) {
  const auto cases = job_table();
  ASSERT_FALSE(cases.empty());
  // The run lease is read too, since two attempts of one job can share a state and the state alone
  // would not tell them apart.
  const auto view = rows("SELECT id, state, run_lease FROM qel.jobs ORDER BY id");
  const auto rule =
      rows("SELECT job_id, state, run_lease FROM (" + h.current_attempt().current_attempts + ") AS current ORDER BY job_id");
  EXPECT_EQ(rule, view);
  // This must be an ASSERT: the loop below indexes view once per case and would run past its end
  // if rows were lacking.
  ASSERT_EQ(view.size(), cases.size());
  std::size_t i = 0;
  for (const auto& [job_id, c] : cases) {
    // The closing bar makes the whole state match, not just its beginning. The run lease after it
    // is compared only between the readings.
    EXPECT_TRUE(view[i++].starts_with(std::to_string(job_id) + "|" + c.state + "|")) << c.name;
  }
  // The same through the view's function, which reads the substrate whole.
  EXPECT_EQ(rule, rows("SELECT id, state, run_lease FROM qel.jobs_compat() ORDER BY id"));
}

// Handles are built per operation, from several threads: every handle on a
// schema shares the one rendering of its SQL, and another schema has its own.
TEST_F(QueueStorageCurrentAttempt, RuleIsRenderedOncePerSchema) {
  // Odd indexes use qel and even ones qel_other, four threads each. Every thread writes only its
  // own element, and the elements are read after the joins, so no lock is needed.
  std::vector<const CurrentAttemptRule*> seen(8);
  std::vector<std::thread> threads;
  for (std::size_t i = 0; i < seen.size(); ++i) {
    threads.emplace_back([&seen, i] {
      auto handle = QueueStorage::for_schema(i % 2 ? "qel" : "qel_other");
      // The handle ends with the lambda but the address is kept, so the rule has to outlive the
      // handle that gave it.
      seen[i] = handle.ok() ? &handle->current_attempt() : nullptr;
    });
  }
  for (auto& t : threads) t.join();
  std::set<const CurrentAttemptRule*> distinct(seen.begin(), seen.end());
  EXPECT_EQ(distinct.size(), 2u);
  // Needed besides the count: one schema failing in every thread would leave a null and one rule,
  // which also makes two.
  EXPECT_FALSE(distinct.contains(nullptr));
  // Compares addresses, not text: the fixture's handle must use the very object the threads saw
  // for qel.
  EXPECT_EQ(&h.current_attempt(), seen[1]);
  EXPECT_NE(h.current_attempt().current_attempts, QueueStorage::for_schema("qel_other")->current_attempt().current_attempts);
  EXPECT_NE(QueueStorage::for_schema("qel_other")->current_attempt().current_attempts.find("\"qel_other\".ready_entries"),
            std::string::npos);
}

}  // namespace
}  // namespace qel::queue_storage
