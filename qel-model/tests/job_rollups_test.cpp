// The per-minute rollups of the canonical jobs: after a random workload the
// figures read from them (folded, pending, or both) equal direct counts of
// the job tables, and a fold that dies halfway leaves nothing to mend.
#include "admin/job_rollups.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <tuple>

#include "admin/queues.h"
#include "admin/timeseries.h"
#include "db/connection.h"
#include "statement_support.h"
#include "test_database.h"

namespace qel::admin {
namespace {

using qel::testing::TestDatabase;

using qel::testing::ok;
using qel::testing::run;

// Rows of text columns, as a set, from a statement whose columns are text.
std::set<std::vector<std::string>> text_rows(db::Executor& db, const std::string& sql) {
  std::set<std::vector<std::string>> out;
  auto r = db.query(sql, db::Params());
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
  if (!r.ok()) return out;
  for (int i = 0; i < r->rows(); ++i) {
    std::vector<std::string> row;
    for (int c = 0; c < r->columns(); ++c) row.push_back(r->row(i).get<std::string>(c).value());
    out.insert(std::move(row));
  }
  return out;
}

// The first whole minute at or after now() minus `ago`: the rollups count
// whole minutes.
std::string whole_minute(std::string_view ago) {
  return fmt::format("date_trunc('minute', now() - interval '{}' + interval '59.999999 seconds', 'UTC')", ago);
}

constexpr std::string_view kAllJobs =
    "(SELECT created_at, finalized_at, queue, kind, state FROM qel.jobs_hot UNION ALL "
    "SELECT created_at, finalized_at, queue, kind, state FROM qel.scheduled_jobs) AS j";

// Every maintained figure beside the direct count of the same figure.
void expect_figures_match(TestDatabase& db, db::Executor& conn, const std::string& when) {
  SCOPED_TRACE(when);
  // The canonical caches of names and job counts are brought up to date
  // (without folding): they are not what is tested here.
  run(conn, "SELECT qel.refresh_admin_metadata()");
  // Jobs per creation minute and state over ten hours, through the read the
  // dashboard makes.
  std::set<std::vector<std::string>> series;
  for (const auto& b : ok(job_timeseries(db.pool(), 600))) {
    series.insert({format_rfc3339(b.bucket), std::string(job_state::as_str(b.state)), std::to_string(b.count)});
  }
  EXPECT_EQ(series, text_rows(conn, fmt::format(
                                        "SELECT to_char(date_trunc('minute', created_at, 'UTC') AT TIME ZONE 'UTC', "
                                        "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"'), state::text, count(*)::text FROM {} "
                                        "WHERE created_at >= {} GROUP BY 1, 2",
                                        kAllJobs, whole_minute("600 minutes"))));
  // Per kind: its queues and its completions of the last hour.
  std::set<std::vector<std::string>> kinds;
  for (const auto& k : ok(job_kind_overviews(db.pool()))) {
    kinds.insert({k.kind, std::to_string(k.job_count), std::to_string(k.queue_count),
                  std::to_string(k.completed_last_hour)});
  }
  const std::string last_hour = whole_minute("1 hour");
  EXPECT_EQ(kinds, text_rows(conn, fmt::format(
                                       "SELECT kind, count(*)::text, (SELECT count(DISTINCT queue) FROM qel.jobs_hot AS "
                                       "h WHERE h.kind = j.kind)::text, (SELECT count(*) FROM qel.jobs_hot AS h WHERE "
                                       "h.kind = j.kind AND h.state = 'completed' AND h.finalized_at >= {})::text FROM "
                                       "(SELECT kind FROM qel.jobs_hot UNION ALL SELECT kind FROM qel.scheduled_jobs) "
                                       "AS j GROUP BY kind",
                                       last_hour)));
  // Per queue: its completions of the last hour.
  std::set<std::vector<std::string>> queues;
  for (const auto& q : ok(queue_overviews(db.pool()))) queues.insert({q.queue, std::to_string(q.completed_last_hour)});
  EXPECT_EQ(queues, text_rows(conn, fmt::format(
                                        "SELECT queue, (SELECT count(*) FROM qel.jobs_hot AS h WHERE h.queue = j.queue "
                                        "AND h.state = 'completed' AND h.finalized_at >= {})::text FROM (SELECT queue "
                                        "FROM qel.jobs_hot UNION ALL SELECT queue FROM qel.scheduled_jobs) AS j GROUP "
                                        "BY queue",
                                        last_hour)));
  // The rollups themselves, with the pending deltas added.
  EXPECT_EQ(text_rows(conn,
                      "SELECT minute::text, queue, kind, state::text, sum(jobs)::text FROM (SELECT minute, queue, "
                      "kind, state, jobs FROM qel_admin.job_rollups UNION ALL SELECT minute, queue, kind, state, delta "
                      "FROM qel_admin.job_rollup_deltas) AS r GROUP BY 1, 2, 3, 4 HAVING sum(jobs) <> 0"),
            text_rows(conn, fmt::format("SELECT date_trunc('minute', created_at, 'UTC')::text, queue, kind, "
                                        "state::text, count(*)::text FROM {} GROUP BY 1, 2, 3, 4",
                                        kAllJobs)));
}

std::int64_t pending(db::Executor& conn) {
  return conn.query_scalar<std::int64_t>("SELECT count(*) FROM qel_admin.job_rollup_deltas").value();
}

// One step of what producers, workers and operators do to canonical jobs,
// on a handful of jobs picked at random (the session's seed is fixed).
const std::vector<std::string>& workload_steps() {
  static const std::vector<std::string> steps = {
      // enqueue, some created an hour or more ago, some later than now
      "INSERT INTO qel.jobs_hot (kind, queue, state, created_at) SELECT 'k' || (random() * 4)::int, "
      "'q' || (random() * 3)::int, 'available', now() - random() * interval '150 minutes' + interval '2 minutes' "
      "FROM generate_series(1, 1 + (random() * 20)::int)",
      "INSERT INTO qel.scheduled_jobs (kind, queue, state, run_at, created_at) SELECT 'k' || (random() * 4)::int, "
      "'q' || (random() * 3)::int, 'scheduled', now() + interval '1 hour', now() - random() * interval '90 minutes' "
      "FROM generate_series(1, 1 + (random() * 5)::int)",
      // through the view, a statement per row underneath
      "INSERT INTO qel.jobs (kind, queue, args) VALUES ('k_view', 'q0', '{}')",
      "INSERT INTO qel.jobs (kind, queue, args) SELECT 'k_view', 'q' || g % 2, '{}' FROM generate_series(1, 40) AS g",
      // ... over more keys than a statement keeps before writing them out
      "INSERT INTO qel.jobs (kind, queue, args, created_at) SELECT 'k_view', 'q' || g % 2, '{}', now() - g * "
      "interval '1 minute' FROM generate_series(1, 300) AS g",
      // ... and one that fails halfway inside a savepoint, followed by one that does not
      "DO $$ BEGIN BEGIN INSERT INTO qel.jobs (kind, queue, args) SELECT 'k_view', 'q1', jsonb_build_object('n', "
      "1 / (10 - g)) FROM generate_series(1, 12) AS g; EXCEPTION WHEN division_by_zero THEN NULL; END; "
      "INSERT INTO qel.jobs (kind, queue, args) VALUES ('k_view', 'q1', '{}'), ('k_view', 'q2', '{}'); END $$",
      // an operator's changes through the view: state moves and deletes
      "UPDATE qel.jobs SET state = 'cancelled', finalized_at = now() WHERE id IN (SELECT id FROM qel.jobs_hot "
      "WHERE state = 'available' ORDER BY random() LIMIT 6)",
      "DELETE FROM qel.jobs WHERE id IN (SELECT id FROM qel.jobs_hot WHERE state IN ('cancelled', 'completed') "
      "ORDER BY random() LIMIT 6)",
      // claim
      "UPDATE qel.jobs_hot SET state = 'running', attempt = attempt + 1, attempted_at = now() WHERE id IN "
      "(SELECT id FROM qel.jobs_hot WHERE state = 'available' ORDER BY random() LIMIT 8)",
      // heartbeat: no key changes
      "UPDATE qel.jobs_hot SET heartbeat_at = now() WHERE state = 'running'",
      // complete, finishing around the hour's edge
      "UPDATE qel.jobs_hot SET state = 'completed', finalized_at = now() - random() * interval '80 minutes' WHERE id "
      "IN (SELECT id FROM qel.jobs_hot WHERE state = 'running' ORDER BY random() LIMIT 5)",
      // fail
      "UPDATE qel.jobs_hot SET state = 'failed', finalized_at = now() WHERE id IN (SELECT id FROM qel.jobs_hot WHERE "
      "state = 'running' ORDER BY random() LIMIT 2)",
      // retry: the job moves to the table of waiting jobs
      "WITH moved AS (DELETE FROM qel.jobs_hot WHERE id IN (SELECT id FROM qel.jobs_hot WHERE state IN ('running', "
      "'failed') ORDER BY random() LIMIT 3) RETURNING *) INSERT INTO qel.scheduled_jobs (id, kind, queue, state, "
      "attempt, run_at, created_at) SELECT id, kind, queue, 'retryable', attempt, now() + interval '1 minute', "
      "created_at FROM moved",
      // due again
      "WITH moved AS (DELETE FROM qel.scheduled_jobs WHERE id IN (SELECT id FROM qel.scheduled_jobs ORDER BY "
      "random() LIMIT 3) RETURNING *) INSERT INTO qel.jobs_hot (id, kind, queue, state, attempt, created_at) SELECT "
      "id, kind, queue, 'available', attempt, created_at FROM moved",
      // cancel
      "UPDATE qel.jobs_hot SET state = 'cancelled', finalized_at = now() WHERE id IN (SELECT id FROM qel.jobs_hot "
      "WHERE state = 'available' ORDER BY random() LIMIT 2)",
      // a failed job moved to the dead letters leaves the job tables
      "DELETE FROM qel.jobs_hot WHERE id IN (SELECT id FROM qel.jobs_hot WHERE state = 'failed' ORDER BY random() "
      "LIMIT 1)",
      // a job moved to another queue
      "UPDATE qel.jobs_hot SET queue = 'q_moved' WHERE id IN (SELECT id FROM qel.jobs_hot WHERE state = 'available' "
      "ORDER BY random() LIMIT 1)",
      // prune
      "DELETE FROM qel.jobs_hot WHERE state IN ('completed', 'cancelled') AND finalized_at < now() - interval '70 "
      "minutes'",
  };
  return steps;
}

void random_workload(db::Executor& conn, std::uint32_t seed, int steps, bool fold_between) {
  run(conn, fmt::format("SELECT setseed({})", static_cast<double>(seed % 1000) / 1000.0));
  std::mt19937 pick(seed);
  const auto& all = workload_steps();
  for (int i = 0; i < steps; ++i) {
    run(conn, all[pick() % all.size()]);
    if (fold_between && pick() % 5 == 0) {
      ASSERT_TRUE(fold_job_rollups(conn).ok());
    }
  }
}

TEST(JobRollups, FiguresEqualDirectCountsAfterARandomWorkload) {
  for (const std::uint32_t seed : {1u, 7u, 42u}) {
    SCOPED_TRACE(seed);
    TestDatabase db;
    auto conn = db.connect();
    ASSERT_TRUE(ok(job_rollups_installed(*conn)));
    random_workload(*conn, seed, 200, true);
    expect_figures_match(db, *conn, "folded now and then, some deltas pending");
    EXPECT_TRUE(ok(fold_job_rollups(*conn)).has_value());
    EXPECT_EQ(pending(*conn), 0);
    expect_figures_match(db, *conn, "all folded");
    // The worker runtimes' maintenance pass folds too.
    random_workload(*conn, seed + 1, 50, false);
    EXPECT_GT(pending(*conn), 0);
    run(*conn, "SELECT qel.recompute_dirty_admin_metadata()");
    EXPECT_EQ(pending(*conn), 0);
    expect_figures_match(db, *conn, "folded by the maintenance pass");
    // A truncated job table is recounted, not left to the deltas.
    run(*conn, "TRUNCATE qel.scheduled_jobs");
    expect_figures_match(db, *conn, "after a truncate");
  }
}

TEST(JobRollups, AFoldTerminatedHalfwayLeavesTheNextOneToConverge) {
  TestDatabase db;
  auto conn = db.connect();
  random_workload(*conn, 3, 120, false);
  ASSERT_GT(pending(*conn), 0);

  // Another session holds the per-minute table, so the fold stops there,
  // after it has taken the deltas and written the first rollup.
  auto holder = db.connect();
  run(*holder, "BEGIN");
  run(*holder, "LOCK TABLE qel_admin.job_minute_counts IN EXCLUSIVE MODE");
  auto folder = db.connect();
  const auto pid = folder->query_scalar<std::int32_t>("SELECT pg_backend_pid()").value();
  std::atomic<bool> failed{false};
  std::thread fold([&] { failed = !fold_job_rollups(*folder).ok(); });
  bool waiting = false;
  for (int i = 0; i < 200 && !waiting; ++i) {
    auto state = conn->query_scalar<bool>(
        "SELECT COALESCE(wait_event_type = 'Lock', FALSE) FROM pg_stat_activity WHERE pid = $1", db::Params().add(pid));
    waiting = state.ok() && *state;
    if (!waiting) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(waiting);
  run(*conn, fmt::format("SELECT pg_terminate_backend({})", pid));
  fold.join();
  EXPECT_TRUE(failed);
  run(*holder, "ROLLBACK");

  EXPECT_GT(pending(*conn), 0);  // the deltas came back with the rollback
  expect_figures_match(db, *conn, "after the terminated fold");
  ok(fold_job_rollups(*conn));
  EXPECT_EQ(pending(*conn), 0);
  expect_figures_match(db, *conn, "after the next fold");
}

TEST(JobRollups, OneFoldAtATime) {
  TestDatabase db;
  auto conn = db.connect();
  random_workload(*conn, 5, 20, false);
  auto other = db.connect();
  run(*other, "BEGIN");
  run(*other, "SELECT pg_advisory_xact_lock(hashtextextended('qel_admin.job_rollups', 0))");
  // The lock is taken: this fold does nothing rather than wait.
  EXPECT_FALSE(ok(fold_job_rollups(*conn)).has_value());
  EXPECT_GT(pending(*conn), 0);
  run(*other, "ROLLBACK");
  EXPECT_TRUE(ok(fold_job_rollups(*conn)).has_value());
  EXPECT_EQ(pending(*conn), 0);
}

}  // namespace
}  // namespace qel::admin
