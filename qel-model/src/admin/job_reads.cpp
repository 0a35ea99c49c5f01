#include "admin/job_reads.h"

#include <fmt/format.h>

#include <algorithm>

#include "admin/current_jobs.h"
#include "admin/routing.h"
#include "dlq/dlq.h"

namespace qel::admin {
namespace {

using queue_storage::QueueStorage;

db::Params& add_state(db::Params& params, const std::optional<JobState>& state) {
  if (state) return params.add(job_state::bind(*state));
  return params.add(db::NamedTypeValue{std::string(kJobStateTypeName), std::nullopt});
}

ModelResult<std::vector<JobRow>> list_canonical(db::Executor& db, const ListJobsFilter& f) {
  // A list read never reaches the database with a negative limit, nor
  // returns more than a page.
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 0, kMaxListLimit);
  if (!f.state && !f.kind && !f.queue && !f.tag) {
    // The plain page, the one read most: prepared once per session, as its
    // plan (newest ids first through both tables' primary keys) is the same
    // for every cursor. Filtered pages are planned for their values.
    QEL_TRY_DB_ASSIGN(auto result,
                      f.before_id ? db.query_prepared("SELECT * FROM qel.jobs WHERE id < $1 ORDER BY id DESC LIMIT $2",
                                                      db::Params().add(*f.before_id).add(limit))
                                  : db.query_prepared("SELECT * FROM qel.jobs ORDER BY id DESC LIMIT $1",
                                                      db::Params().add(limit)));
    return read_job_rows(result);
  }
  db::Params params;
  add_state(params, f.state).add(f.kind).add(f.queue).add(f.tag).add(f.before_id).add(limit);
  QEL_TRY_DB_ASSIGN(auto result,
                    db.query("SELECT * FROM qel.jobs WHERE ($1::qel.job_state IS NULL OR state = $1) "
                               "AND ($2::text IS NULL OR kind = $2) AND ($3::text IS NULL OR queue = $3) "
                               "AND ($4::text IS NULL OR tags @> ARRAY[$4]::text[]) "
                               "AND ($5::bigint IS NULL OR id < $5) ORDER BY id DESC LIMIT $6",
                               params));
  return read_job_rows(result);
}

bool passes(const JobRow& job, const ListJobsFilter& f) {
  if (f.state && job.state != *f.state) return false;
  if (f.kind && job.kind != *f.kind) return false;
  if (f.queue && job.queue != *f.queue) return false;
  if (f.tag && std::find(job.tags.begin(), job.tags.end(), *f.tag) == job.tags.end()) return false;
  return true;
}

// One batch of candidates: the next `batch` job ids below the cursor that
// any of the substrate's tables holds (ready, deferred, terminal and
// dead-letter rows name every job; the rows of a state that only leases and
// claims can give are read from those), narrowed by the filters each table
// can test, newest first. Then the current-jobs prelude over exactly those
// ids, filtered as a whole: the ids it returns are the rows of the whole
// prelude that lie in the batch's id range, so batch after batch reads the
// prelude's answer in its own order while touching only the rows it needs.
// Returns the number of ids of the batch, its lowest id and the matching
// ids, highest first.
std::string candidate_batch_sql(const QueueStorage& s) {
  // $1 state, $2 kind, $3 queue, $4 cursor, $5 batch.
  const std::string filters = "($3::text IS NULL OR queue = $3) AND ($4::bigint IS NULL OR job_id < $4)";
  const std::string with_kind = "($2::text IS NULL OR kind = $2) AND " + filters;
  auto newest = [](std::string_view from, std::string_view where) {
    return fmt::format("(SELECT DISTINCT job_id FROM {} WHERE {} ORDER BY job_id DESC LIMIT $5)", from, where);
  };
  const std::string entries = fmt::format(
      "{} UNION ALL {} UNION ALL {} UNION ALL {} UNION ALL {} UNION ALL {} UNION ALL {}",
      newest(s.qualified("ready_entries"),
             "($1::qel.job_state IS NULL OR $1 IN ('available', 'completed')) AND " + with_kind),
      newest(s.qualified("deferred_jobs"), "($1::qel.job_state IS NULL OR state = $1) AND " + with_kind),
      newest(s.qualified("done_entries"), "($1::qel.job_state IS NULL OR state = $1) AND " + with_kind),
      newest(s.qualified("dlq_entries"), "($1::qel.job_state IS NULL OR $1 = 'failed') AND " + with_kind),
      newest(s.qualified("leases"), "$1 IN ('running', 'waiting_external') AND state = $1 AND " + filters),
      newest(s.qualified("lease_claims"), "$1 = 'running' AND " + filters),
      newest(fmt::format("{} AS claim_batches CROSS JOIN LATERAL unnest(claim_batches.job_ids) AS items(job_id)",
                         s.qualified("lease_claim_batches")),
             "$1 = 'running' AND " + filters));
  return fmt::format(
      "WITH window_ids AS MATERIALIZED (\n"
      "    SELECT job_id FROM ({entries}) AS entries GROUP BY job_id ORDER BY job_id DESC LIMIT $5\n"
      "),\n"
      "picked AS MATERIALIZED (SELECT array_agg(job_id) AS ids, min(job_id) AS low, count(*) AS n FROM window_ids),\n"
      "{prelude}"
      "SELECT (SELECT n FROM picked) AS n, (SELECT low FROM picked) AS low,\n"
      "       ARRAY(SELECT DISTINCT job_id FROM current_jobs WHERE ($1::qel.job_state IS NULL OR state = $1)\n"
      "             AND ($2::text IS NULL OR kind = $2) AND ($3::text IS NULL OR queue = $3)\n"
      "             ORDER BY job_id DESC) AS ids",
      fmt::arg("entries", entries), fmt::arg("prelude", current_jobs_of(s, "(SELECT ids FROM picked)::bigint[]")));
}

ModelResult<std::vector<JobRow>> list_queued(db::Executor& db, const QueueStorage& storage, const ListJobsFilter& f) {
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  // Tags live in the payload, so a tag filter is tested on the found jobs
  // and needs more candidates per round trip.
  const std::int64_t batch = f.tag ? std::min<std::int64_t>(10 * limit, 5000) : std::min<std::int64_t>(3 * limit, 2000);
  const std::string sql = candidate_batch_sql(storage);
  std::optional<std::int64_t> cursor = f.before_id;
  std::vector<JobRow> jobs;
  while (true) {
    db::Params params;
    add_state(params, f.state).add(f.kind).add(f.queue).add(cursor).add(batch);
    QEL_TRY_DB_ASSIGN(auto result, db.query(sql, params));
    QEL_TRY_DB_ASSIGN(const db::Row row, result.first());
    QEL_TRY_DB_ASSIGN(const auto scanned, row.get<std::int64_t>("n"));
    QEL_TRY_DB_ASSIGN(const auto ids, row.get<std::vector<std::int64_t>>("ids"));
    for (const std::int64_t id : ids) {
      QEL_TRY_ASSIGN(auto job, storage.find_job(db, id));
      // Gone between the two reads, or in another state by now.
      if (!job || !passes(*job, f)) continue;
      jobs.push_back(std::move(*job));
      if (static_cast<std::int64_t>(jobs.size()) == limit) break;
    }
    if (static_cast<std::int64_t>(jobs.size()) == limit || scanned < batch) break;
    QEL_TRY_DB_ASSIGN(const auto low, row.get<std::int64_t>("low"));
    cursor = low;
  }
  // Batches never overlap and each lists a job once, so no job repeats.
  std::sort(jobs.begin(), jobs.end(), [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
  return jobs;
}

ModelResult<std::optional<JobRow>> find_canonical(db::Executor& db, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared("SELECT * FROM qel.jobs WHERE id = $1", db::Params().add(id)));
  if (result.empty()) return std::optional<JobRow>{};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return std::optional(std::move(job));
}

// One job and, in queue storage, its dead-letter facts, on one session
// after one routing decision.
ModelResult<JobLookup> lookup_on(db::Executor& db, std::int64_t id, bool with_dlq) {
  using Dlq = std::optional<dlq::DlqInfo>;
  return route_on(
      db,
      [&]() -> ModelResult<JobLookup> {
        QEL_TRY_ASSIGN(auto job, find_canonical(db, id));
        if (!job) return Err{ModelError::JobNotFound{id}};
        return JobLookup{std::move(*job), Dlq{}};
      },
      [&](const QueueStorage& storage) -> ModelResult<JobLookup> {
        QEL_TRY_ASSIGN(auto job, storage.find_job(db, id));
        if (!job) return Err{ModelError::JobNotFound{id}};
        Dlq info;
        if (with_dlq) {
          QEL_TRY_ASSIGN(auto row, dlq::get_dlq_entry(db, storage, id));
          if (row) info = dlq::DlqInfo::from_row(*row);
        }
        return JobLookup{std::move(*job), std::move(info)};
      });
}

}  // namespace

ModelResult<std::vector<JobRow>> read_job_rows(const db::QueryResult& result) {
  std::vector<JobRow> jobs;
  jobs.reserve(result.rows());
  for (int i = 0; i < result.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(i)));
    jobs.push_back(std::move(job));
  }
  return jobs;
}

// Each read borrows one session for its routing decision and its
// statements, so that a call pays for one hand-back, not one per statement.
ModelResult<std::vector<JobRow>> list_jobs(db::Pool& pool, const ListJobsFilter& filter) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  return route_on(
      *conn, [&] { return list_canonical(*conn, filter); },
      [&](const QueueStorage& storage) { return list_queued(*conn, storage, filter); });
}

ModelResult<JobRow> get_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  QEL_TRY_ASSIGN(auto lookup, lookup_on(*conn, id, false));
  return std::move(lookup.job);
}

ModelResult<JobLookup> lookup_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  return lookup_on(*conn, id, true);
}

}  // namespace qel::admin
