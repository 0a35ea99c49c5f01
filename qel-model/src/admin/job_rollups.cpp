/*
 * Builds the SQL that reads per-minute job counts and runs the folds that keep those reads cheap.
 * Each query adds a folded table and the pending rows of job_rollup_deltas with UNION ALL, since
 * plain UNION would merge equal rows and lose counts. A background thread checks in each round
 * which fold functions exist, then calls them.
 */
#include "admin/job_rollups.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>

#include "util/log.h"

namespace qel::admin {

ModelResult<bool> job_rollups_installed(db::Executor& db) {
  // to_regprocedure yields NULL for an absent function instead of raising an error, so a database
  // without the rollups answers false.
  QEL_TRY_DB_ASSIGN(auto installed,
                    db.query_scalar<bool>("SELECT to_regprocedure('qel_admin.fold_job_rollups()') IS NOT NULL"));
  return installed;
}

ModelResult<bool> job_outcomes_installed(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto installed,
                    db.query_scalar<bool>("SELECT to_regprocedure('qel_admin.fold_job_outcomes()') IS NOT NULL"));
  return installed;
}

namespace {

// The first whole minute at or after the SQL timestamp `at` (UTC minutes).
std::string first_whole_minute(std::string_view at) {
  // Adding a minute less one microsecond before truncating rounds up but keeps a whole minute as
  // it is: 12:00:00 stays 12:00, while 12:00:00.000001 becomes 12:01.
  return fmt::format("date_trunc('minute', ({}) + interval '1 minute' - interval '1 microsecond', 'UTC')", at);
}

}  // namespace

std::string rolled_up_timeseries(std::string_view since) {
  // Deltas can be negative, so a bucket's rows may cancel out; HAVING drops those groups.
  return fmt::format(
      "WITH window_start AS (SELECT {0} AS minute) "
      "SELECT bucket, state, sum(jobs)::bigint AS count FROM ("
      "SELECT r.minute AS bucket, r.state, r.jobs FROM qel_admin.job_minute_counts AS r "
      "WHERE r.minute >= (SELECT minute FROM window_start) "
      "UNION ALL SELECT d.minute, d.state, d.delta FROM qel_admin.job_rollup_deltas AS d "
      "WHERE d.minute >= (SELECT minute FROM window_start)"
      ") AS counted GROUP BY bucket, state HAVING sum(jobs) > 0",
      first_whole_minute(since));
}

std::string rolled_up_completions(std::string_view key) {
  // `key` is spliced in as a column name, so it must name a column of both tables. Only the deltas
  // need the state test, as they cover other states too.
  return fmt::format(
      "SELECT {0}, sum(jobs)::bigint AS completed_last_hour FROM ("
      "SELECT c.{0}, c.jobs FROM qel_admin.job_completions AS c WHERE c.minute >= {1} "
      "UNION ALL SELECT d.{0}, d.delta FROM qel_admin.job_rollup_deltas AS d WHERE d.state = 'completed' "
      "AND d.finalized_minute >= {1}"
      ") AS done GROUP BY {0}",
      key, first_whole_minute("now() - interval '1 hour'"));
}

std::string rolled_up_kind_queues() {
  // The inner grouping nets each (kind, queue) pair over its states and deltas: a count of 3 with
  // a delta of -3 sums to 0, and that queue is not counted.
  return "SELECT kind, count(*)::bigint AS queue_count FROM (SELECT kind, queue FROM ("
         "SELECT kind, queue, state, jobs FROM qel_admin.job_pair_counts "
         "UNION ALL SELECT kind, queue, state, delta FROM qel_admin.job_rollup_deltas) AS counted "
         "WHERE state NOT IN ('scheduled', 'retryable') GROUP BY kind, queue HAVING sum(jobs) > 0) AS pairs "
         "GROUP BY kind";
}

const std::string& rolled_up_backlog() {
  // sum over no rows is NULL, hence the COALESCE to 0.
  static const std::string sql =
      "SELECT COALESCE(sum(jobs), 0)::bigint FROM (SELECT state, jobs FROM qel_admin.job_pair_counts "
      "UNION ALL SELECT state, delta FROM qel_admin.job_rollup_deltas) AS counted "
      "WHERE state NOT IN ('completed', 'failed', 'cancelled')";
  return sql;
}

ModelResult<std::optional<std::int64_t>> fold_job_rollups(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto moved, db.query_scalar<std::optional<std::int64_t>>("SELECT qel_admin.fold_job_rollups()"));
  return moved;
}

ModelResult<std::optional<std::int64_t>> fold_job_outcomes(db::Executor& db) {
  QEL_TRY_DB_ASSIGN(auto moved, db.query_scalar<std::optional<std::int64_t>>("SELECT qel_admin.fold_job_outcomes()"));
  return moved;
}

// The thread starts inside the initializer list and uses the other members at once, so `thread_`
// must stay declared last.
RollupFolder::RollupFolder(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval)
    : pool_(std::move(pool)), interval_(interval), thread_([this](std::stop_token stop) { run(stop); }) {}

RollupFolder::~RollupFolder() {
  // The stop request also ends the wait in run, so the join lasts at most as long as the round in
  // progress.
  thread_.request_stop();
  if (thread_.joinable()) thread_.join();
}

void RollupFolder::run(std::stop_token stop) {
  std::mutex mutex;
  std::condition_variable_any wake;
  std::optional<std::chrono::steady_clock::time_point> last_warning;
  auto fold_once = [&]() -> ModelResult<void> {
    QEL_TRY_DB_ASSIGN(auto session, pool_->acquire());
    QEL_TRY_ASSIGN(const bool installed, job_rollups_installed(session.get()));
    // Checked again each round, so rollups installed later are picked up without a restart.
    if (!installed) return {};
    QEL_TRY_ASSIGN(const auto moved, fold_job_rollups(session.get()));
    (void)moved;
    QEL_TRY_ASSIGN(const bool outcomes, job_outcomes_installed(session.get()));
    if (!outcomes) return {};
    QEL_TRY_ASSIGN(const auto outcomes_moved, fold_job_outcomes(session.get()));
    (void)outcomes_moved;
    return {};
  };
  while (!stop.stop_requested()) {
    if (auto folded = fold_once(); !folded) {
      const auto now = std::chrono::steady_clock::now();
      // With a failure every 10 seconds, the first is logged at once and the next at 60 seconds.
      if (!last_warning || now - *last_warning >= std::chrono::minutes(1)) {
        last_warning = now;
        log::target("qel_model::admin")->warn("Folding the job rollups failed error={}", folded.error().debug());
      }
    }
    std::unique_lock lock(mutex);
    // The predicate is always false, so only the timeout or a stop request ends the wait, not a
    // spurious wakeup.
    wake.wait_for(lock, stop, interval_, [] { return false; });
  }
}

}  // namespace qel::admin
