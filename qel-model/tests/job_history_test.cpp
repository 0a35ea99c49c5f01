// The outcome history behind the charts, and the top errors: after a
// workload that ends attempts in every way (directly and through the view,
// which moves a job by deleting and inserting it), the history's buckets
// equal the outcomes the workload made, whether folded or pending, and
// keep them when the jobs are pruned or retried.
#include "admin/job_history.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <tuple>

#include "admin/job_rollups.h"
#include "admin/top_errors.h"
#include "db/connection.h"
#include "statement_support.h"
#include "test_database.h"

namespace qel::admin {
namespace {

using qel::testing::TestDatabase;

using qel::testing::ok;
using qel::testing::run;

// (bucket start, completed, failed, retried, cancelled)
using Row = std::tuple<std::string, std::int64_t, std::int64_t, std::int64_t, std::int64_t>;
using Expected = std::map<std::string, Row>;

// Runs a statement that returns (minute as RFC 3339 text, state) for every
// outcome it made, and adds them to `expected` per minute.
void outcomes(db::Executor& db, const std::string& sql, Expected& expected) {
  auto r = db.query(sql, db::Params());
  // A failure here returns from this function but not from the workload that called it, so the
  // remaining statements still run.
  ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  for (int i = 0; i < r->rows(); ++i) {
    const auto minute = r->row(i).get<std::string>(0).value();
    const auto state = r->row(i).get<std::string>(1).value();
    // try_emplace leaves an existing entry alone and returns it, so counts of several statements
    // that fall in the same minute add up instead of replacing each other.
    auto& row = expected.try_emplace(minute, Row{minute, 0, 0, 0, 0}).first->second;
    if (state == "completed") ++std::get<1>(row);
    if (state == "failed") ++std::get<2>(row);
    // A job that becomes retryable counts as retried: the outcome is the ended attempt, not the
    // end of the job.
    if (state == "retryable") ++std::get<3>(row);
    if (state == "cancelled") ++std::get<4>(row);
  }
}

Expected history_rows(db::Pool& pool, const HistoryQuery& query) {
  Expected out;
  for (const auto& b : ok(job_history(pool, query)).buckets) {
    const auto start = format_rfc3339(b.start);
    // Keyed by the bucket's start. The comparison with total() is of whole maps, and total() has
    // an entry just where an outcome fell, so the history must leave out empty buckets for the two
    // to be equal.
    out[start] = Row{start, b.completed, b.failed, b.retried, b.cancelled};
  }
  return out;
}

// An fmt template for SQL that truncates a time to its minute in UTC and writes it in the form
// format_rfc3339 gives. Both sides of the comparison use this text as the map key, so a difference
// in format would look like a difference in counts.
constexpr std::string_view kMinute = "to_char(date_trunc('minute', {}, 'UTC') AT TIME ZONE 'UTC', "
                                     "'YYYY-MM-DD\"T\"HH24:MI:SS\"Z\"')";

// `at` is an SQL expression that is pasted in, such as a column name or now(), not a time value.
std::string minute_of(std::string_view at) { return fmt::format(fmt::runtime(kMinute), at); }

// Ends some running jobs of queue `queue` in `state` through the view, with
// the given finalized_at, and returns the outcomes' minutes.
std::string end_through_view(std::string_view queue, std::string_view state, int n, std::string_view finalized_at) {
  // A retryable job has no finalized_at, so the column is set to NULL, the argument is ignored and
  // the minute comes from now(). PostgreSQL keeps now() fixed within a transaction, so all rows of
  // the statement report the same minute.
  const bool retry = state == "retryable";
  return fmt::format(
      "UPDATE qel.jobs SET state = '{1}', finalized_at = {3}, run_at = now() + interval '1 hour', errors = errors || "
      "jsonb_build_object('error', 'boom {1}', 'attempt', attempt)::jsonb WHERE id IN (SELECT id FROM qel.jobs_hot "
      "WHERE state = 'running' AND queue = '{0}' ORDER BY id LIMIT {2}) RETURNING {4}, state::text",
      queue, state, n, retry ? "NULL" : finalized_at, minute_of(retry ? "now()" : "finalized_at"));
}

void workload(db::Executor& conn, Expected& expected) {
  // Spreads 90 jobs over three queues, 30 in each, and over two kinds, 15 of each kind per queue.
  run(conn, "INSERT INTO qel.jobs (kind, queue, args) SELECT 'k' || g % 2, 'q' || g % 3, '{}' "
            "FROM generate_series(1, 90) AS g");
  run(conn, "UPDATE qel.jobs SET state = 'running', attempt = 1, attempted_at = now() WHERE state = 'available'");
  // Each queue ends 8 + 3 + 4 + 2 = 17 of its 30 jobs here, and the update on the table below
  // completes the other 13. The earliest finalized_at is 49 minutes back, so even the one-hour
  // range holds all outcomes.
  for (const auto* queue : {"q0", "q1", "q2"}) {
    outcomes(conn, end_through_view(queue, "completed", 8, "now() - interval '3 minutes'"), expected);
    outcomes(conn, end_through_view(queue, "failed", 3, "now() - interval '20 minutes'"), expected);
    outcomes(conn, end_through_view(queue, "retryable", 4, ""), expected);
    outcomes(conn, end_through_view(queue, "cancelled", 2, "now()"), expected);
  }
  // Directly on the table, as a worker does: one statement, many minutes.
  outcomes(conn,
           fmt::format("UPDATE qel.jobs_hot SET state = 'completed', finalized_at = now() - (id % 50) * interval "
                       "'1 minute' WHERE state = 'running' RETURNING {}, state::text",
                       minute_of("finalized_at")),
           expected);
  // An ended job moved through the view (a delete and an insert) for a
  // change of no outcome: nothing happened, nothing is counted.
  run(conn, "UPDATE qel.jobs SET metadata = '{\"seen\": true}' WHERE state IN ('completed', 'failed', 'cancelled')");
  run(conn, "UPDATE qel.jobs SET priority = 3 WHERE state = 'retryable'");
}

// Adds the per-minute rows up into wider buckets, independently of the SQL under test, so that one
// expected map serves every range.
Expected total(const Expected& rows, int bucket_minutes) {
  Expected out;
  for (const auto& [minute, row] : rows) {
    auto t = parse_rfc3339(minute).value();
    const auto since_epoch = std::chrono::duration_cast<std::chrono::minutes>(t.time_since_epoch()).count();
    // Rounds down to a multiple of the bucket width counted from the epoch. For 12:34 and 15
    // minutes the remainder is 4, giving 12:30; for 60 minutes it is 34, giving 12:00. A width of
    // 1 leaves the minute as it is.
    t -= std::chrono::minutes(since_epoch % bucket_minutes);
    const auto start = format_rfc3339(t);
    auto& r = out.try_emplace(start, Row{start, 0, 0, 0, 0}).first->second;
    std::get<1>(r) += std::get<1>(row);
    std::get<2>(r) += std::get<2>(row);
    std::get<3>(r) += std::get<3>(row);
    std::get<4>(r) += std::get<4>(row);
  }
  return out;
}

void expect_history(TestDatabase& db, const Expected& expected, const std::string& when) {
  SCOPED_TRACE(when);
  // The same outcomes are read at each bucket width, because a fold could be right for one width
  // and wrong for another.
  for (const auto range : {HistoryRange::Hour, HistoryRange::Day, HistoryRange::Week}) {
    SCOPED_TRACE(std::string(history_range_name(range)));
    EXPECT_EQ(history_rows(db.pool(), {.range = range, .queue = {}, .kind = {}}),
              total(expected, history_bucket_minutes(range)));
  }
}

TEST(JobHistory, BucketsEqualTheOutcomesAWorkloadMade) {
  TestDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(ok(job_outcomes_installed(*conn)));
  Expected expected;
  workload(*conn, expected);
  // Comparing two empty maps would pass, so the workload must have recorded something before the
  // checks mean anything.
  ASSERT_FALSE(expected.empty());
  // Nothing has been folded explicitly yet, so the history has to include outcomes that are still
  // waiting as deltas.
  expect_history(db, expected, "pending");
  EXPECT_TRUE(ok(fold_job_outcomes(*conn)).has_value());
  // With no deltas left, the next comparison shows that the folded counts alone give the same
  // history, with nothing lost or counted twice.
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel_admin.job_outcome_deltas").value(), 0);
  expect_history(db, expected, "folded");

  // What happens to the jobs afterwards takes nothing from history: a
  // prune, a retry of failed jobs, a job moved to another queue.
  run(*conn, "DELETE FROM qel.jobs WHERE state = 'completed' AND id % 2 = 0");
  // Completed jobs were pruned through the view and cancelled ones are deleted from the table
  // itself, so both ways of removing a job are covered. `expected` stays as the workload left it.
  run(*conn, "DELETE FROM qel.jobs_hot WHERE state = 'cancelled'");
  run(*conn, "UPDATE qel.jobs SET state = 'available', finalized_at = NULL WHERE state = 'failed'");
  run(*conn, "UPDATE qel.jobs SET state = 'available' WHERE state = 'retryable'");
  expect_history(db, expected, "after prunes and retries, pending");
  // The worker runtimes' maintenance pass folds too.
  run(*conn, "SELECT qel.recompute_dirty_admin_metadata()");
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel_admin.job_outcome_deltas").value(), 0);
  expect_history(db, expected, "after prunes and retries, folded");

  // One queue, one kind, both: the sums of what each holds.
  for (const auto* queue : {"q0", "q1"}) {
    const auto narrowed = history_rows(db.pool(), {.range = HistoryRange::Week, .queue = queue, .kind = {}});
    const auto of_kind = history_rows(db.pool(), {.range = HistoryRange::Week, .queue = queue, .kind = "k1"});
    std::int64_t all = 0, kind = 0;
    for (const auto& [_, r] : narrowed) all += std::get<1>(r) + std::get<2>(r) + std::get<3>(r) + std::get<4>(r);
    for (const auto& [_, r] : of_kind) kind += std::get<1>(r) + std::get<2>(r) + std::get<3>(r) + std::get<4>(r);
    EXPECT_EQ(all, 30) << queue;  // every job of the queue ended once
    EXPECT_GT(kind, 0) << queue;
    // Every queue holds jobs of both kinds, so k1 must account for some of its outcomes but not
    // all. Equality would mean that the kind filter was ignored.
    EXPECT_LT(kind, all) << queue;
  }
  EXPECT_TRUE(history_rows(db.pool(), {.range = HistoryRange::Week, .queue = "nowhere", .kind = {}}).empty());
}

TEST(JobHistory, TheWindowEndsWithTheBucketOfNow) {
  TestDatabase db;
  for (const auto range : {HistoryRange::Hour, HistoryRange::Day, HistoryRange::Week}) {
    const auto h = ok(job_history(db.pool(), {.range = range, .queue = {}, .kind = {}}));
    const auto span = std::chrono::minutes(history_bucket_minutes(range));
    // The start of the last bucket. For the hour range that is `from` plus 59 minutes, and `until`
    // must lie inside that final minute: not before its start and not at or past its end.
    const auto last_start = h.from + span * (history_bucket_count(range) - 1);
    EXPECT_LE(last_start, h.until);
    EXPECT_GT(last_start + span, h.until);
    // A database without jobs still gives a complete history; having no buckets does not mean that
    // something is missing.
    EXPECT_TRUE(h.complete);
    EXPECT_TRUE(h.buckets.empty());
  }
}

TEST(JobHistory, HistoryOlderThanEightDaysIsForgotten) {
  TestDatabase db;
  auto conn = db.connect();
  // The jobs are inserted already completed, without ever running, so that their ages can be
  // chosen freely on either side of the eight days.
  run(*conn, "INSERT INTO qel.jobs_hot (kind, queue, state, attempt, finalized_at) VALUES "
             "('k', 'q', 'completed', 1, now() - interval '9 days'), ('k', 'q', 'completed', 1, now() - interval "
             "'6 days')");
  ok(fold_job_outcomes(*conn));
  // This counts rows of the folded table, not jobs: two jobs went in and three rows are expected.
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel_admin.job_outcomes").value(), 3);
  // Ages the stored history in place, so the outcome of six days ago becomes nine days old. The
  // next fold must then drop it although no new outcome has arrived.
  run(*conn, "UPDATE qel_admin.job_outcomes SET bucket = bucket - interval '3 days'");
  ok(fold_job_outcomes(*conn));
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel_admin.job_outcomes").value(), 0);
}

TEST(JobHistory, RangeNames) {
  // Each row gives the text, its range, the bucket width in minutes and the number of buckets.
  // Width times number spans the range: 1 × 60 is an hour, 15 × 96 = 1440 a day, 60 × 168 = 10080
  // seven days. Names are case-sensitive, so "1H" is refused.
  const std::tuple<std::string_view, std::optional<HistoryRange>, std::int32_t, std::int32_t> cases[] = {
      {"1h", HistoryRange::Hour, 1, 60},   {"24h", HistoryRange::Day, 15, 96}, {"7d", HistoryRange::Week, 60, 168},
      {"1H", std::nullopt, 0, 0},          {"", std::nullopt, 0, 0},           {"30d", std::nullopt, 0, 0},
  };
  for (const auto& [text, range, minutes, buckets] : cases) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_history_range(text), range);
    // A refused text has no range to ask about, and dereferencing the empty optional below would
    // be undefined.
    if (!range) continue;
    EXPECT_EQ(history_range_name(*range), text);
    EXPECT_EQ(history_bucket_minutes(*range), minutes);
    EXPECT_EQ(history_bucket_count(*range), buckets);
  }
}

TEST(TopErrors, FirstLines) {
  // The two-byte é begins at the last byte that fits, so a plain cut at kErrorLineBytes would keep
  // half of it. The expected line is therefore one byte shorter than the limit.
  const std::string long_line = std::string(kErrorLineBytes - 1, 'a') + "é tail";
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "plain"},
      {"KeyError: 'id'\n  at line 3\n  at line 9", "KeyError: 'id'"},
      {"windows\r\nsecond", "windows"},
      {"trailing blanks \t\nnext", "trailing blanks"},
      {"", ""},
      // cut on a character boundary: the two bytes of é stay together or go
      {long_line, std::string(kErrorLineBytes - 1, 'a')},
  };
  for (const auto& [text, line] : cases) EXPECT_EQ(error_first_line(text), line) << text;
}

TEST(TopErrors, GroupsTheNewestFailuresByTheirFirstLine) {
  TestDatabase db;
  auto conn = db.connect();
  // Builds an errors array of two entries, where the last one is the failure to group by. If the
  // first were read instead, a group named "older" would appear. `text` is an SQL literal with its
  // quotes.
  const auto error = [](std::string_view text) {
    return fmt::format("ARRAY[jsonb_build_object('error', 'older', 'attempt', 1), jsonb_build_object('error', {}, "
                       "'attempt', 2)]",
                       text);
  };
  // Five failed jobs: g of 1, 3 and 5 go to q1, 2 and 4 to q0. Their error has a second line, so
  // they join the retryable jobs below only if grouping stops at the first line.
  run(*conn, fmt::format("INSERT INTO qel.jobs_hot (kind, queue, state, attempt, attempted_at, finalized_at, errors) "
                         "SELECT 'k', 'q' || g % 2, 'failed', 2, now(), now(), {} FROM generate_series(1, 5) AS g",
                         error("E'Timeout: mail\\n  trace'")));
  run(*conn, fmt::format("INSERT INTO qel.scheduled_jobs (kind, queue, state, attempt, attempted_at, run_at, errors) "
                         "SELECT 'k', 'q0', 'retryable', 2, now(), now() + interval '1 hour', {} "
                         "FROM generate_series(1, 3) AS g",
                         error("'Timeout: mail'")));
  run(*conn, fmt::format("INSERT INTO qel.jobs_hot (kind, queue, state, attempt, finalized_at, errors) VALUES "
                         "('k', 'q1', 'failed', 2, now(), {}), ('k', 'q1', 'failed', 1, now(), NULL), "
                         "('k', 'q1', 'failed', 2, now() - interval '2 hours', {})",
                         error("'Refused'"), error("'Long ago'")));
  // The retryable jobs were inserted after the failed ones, so the highest id among them is the
  // sample expected for the group they share.
  const auto newest = conn->query_scalar<std::int64_t>(
      "SELECT max(id) FROM qel.scheduled_jobs").value();
  const auto top = ok(top_errors(db.pool(), {.since = now_utc() - std::chrono::hours(1), .queue = {}, .kind = {}}));
  // All 5 + 3 + 3 jobs are examined, while the groups add up to 8 + 1 + 1 = 10: the failure of two
  // hours ago is read but lies outside the window.
  EXPECT_EQ(top.examined, 11);
  EXPECT_TRUE(top.complete);
  ASSERT_EQ(top.groups.size(), 3u);
  EXPECT_EQ(top.groups[0].error, "Timeout: mail");
  EXPECT_EQ(top.groups[0].count, 8);
  EXPECT_EQ(top.groups[0].sample_job_id, newest);
  // one each, the one without a text last
  EXPECT_EQ(top.groups[1].count, 1);
  EXPECT_EQ(top.groups[2].count, 1);
  EXPECT_TRUE(top.groups[1].error == "Refused" || top.groups[2].error == "Refused");
  // The job whose errors column is NULL forms a group of its own with no error value, which
  // differs from an empty text.
  EXPECT_TRUE(!top.groups[1].error || !top.groups[2].error);

  const auto q0 = ok(top_errors(db.pool(), {.since = now_utc() - std::chrono::hours(1), .queue = "q0", .kind = {}}));
  ASSERT_EQ(q0.groups.size(), 1u);
  EXPECT_EQ(q0.groups[0].count, 5);  // two failed and three retryable in q0
  const auto old = ok(top_errors(db.pool(), {.since = now_utc() - std::chrono::hours(3), .queue = "q1", .kind = {}}));
  EXPECT_EQ(old.groups.size(), 4u);  // the failure of two hours ago too
}

TEST(TopErrors, ReadsAtMostTheNewestFailuresOfEachState) {
  TestDatabase db;
  auto conn = db.connect();
  // Seven failures more than one state's scan limit, spread over three texts and all inside the
  // window. There are no retryable jobs, so the limit for failed jobs alone decides the result.
  run(*conn, fmt::format("INSERT INTO qel.jobs_hot (kind, queue, state, attempt, finalized_at, errors) SELECT 'k', "
                         "'q', 'failed', 1, now(), ARRAY[jsonb_build_object('error', 'e' || (g % 3))] "
                         "FROM generate_series(1, {}) AS g",
                         kTopErrorsScanJobs + 7));
  const auto top = ok(top_errors(db.pool(), {.since = now_utc() - std::chrono::hours(1), .queue = {}, .kind = {}}));
  EXPECT_EQ(top.examined, kTopErrorsScanJobs);
  // Leaving failures unread must be reported, since the counts are then those of the newest jobs
  // and not totals for the window.
  EXPECT_FALSE(top.complete);
  std::int64_t counted = 0;
  for (const auto& g : top.groups) counted += g.count;
  // Each examined job lands in exactly one group, so the group counts add up to the number
  // examined.
  EXPECT_EQ(counted, kTopErrorsScanJobs);
}

}  // namespace
}  // namespace qel::admin
