#include "admin/job_reads.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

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

ModelResult<std::vector<JobRow>> list_canonical(db::Pool& pool, const ListJobsFilter& f) {
  // A list read never reaches the database with a negative limit, nor
  // returns more than a page.
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 0, kMaxListLimit);
  db::Params params;
  add_state(params, f.state).add(f.kind).add(f.queue).add(f.tag).add(f.before_id).add(limit);
  QEL_TRY_DB_ASSIGN(auto result,
                    pool.query("SELECT * FROM qel.jobs WHERE ($1::qel.job_state IS NULL OR state = $1) "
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

ModelResult<std::vector<JobRow>> list_queued(db::Pool& pool, const QueueStorage& storage, const ListJobsFilter& f) {
  const std::int64_t limit = std::clamp<std::int64_t>(f.limit.value_or(kDefaultListLimit), 1, kMaxListLimit);
  // Tags live in the payload, so a tag filter is tested on the found jobs
  // and needs more candidates per round trip.
  const std::int64_t batch = f.tag ? std::min<std::int64_t>(10 * limit, 5000) : std::min<std::int64_t>(3 * limit, 2000);
  const std::string sql = current_jobs_prelude(storage) +
                          "\nSELECT job_id FROM current_jobs WHERE ($1::qel.job_state IS NULL OR state = $1) "
                          "AND ($2::text IS NULL OR kind = $2) AND ($3::text IS NULL OR queue = $3) "
                          "AND ($4::bigint IS NULL OR job_id < $4) ORDER BY job_id DESC LIMIT $5";
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  std::optional<std::int64_t> cursor = f.before_id;
  // A job can have two traces for a moment (a claimed ready row before its
  // lane's cursor moves); it is looked up and shown once.
  std::vector<JobRow> jobs;
  std::set<std::int64_t> seen;
  while (true) {
    db::Params params;
    add_state(params, f.state).add(f.kind).add(f.queue).add(cursor).add(batch);
    QEL_TRY_DB_ASSIGN(auto ids, conn->query(sql, params));
    for (int i = 0; i < ids.rows(); ++i) {
      QEL_TRY_DB_ASSIGN(const auto id, ids.row(i).get<std::int64_t>(0));
      cursor = id;
      if (!seen.insert(id).second) continue;
      QEL_TRY_ASSIGN(auto job, storage.find_job(*conn, id));
      // Gone between the two reads, or in another state by now.
      if (!job || !passes(*job, f)) continue;
      jobs.push_back(std::move(*job));
      if (static_cast<std::int64_t>(jobs.size()) == limit) break;
    }
    if (static_cast<std::int64_t>(jobs.size()) == limit || ids.rows() < batch) break;
  }
  std::sort(jobs.begin(), jobs.end(), [](const JobRow& a, const JobRow& b) { return a.id > b.id; });
  return jobs;
}

ModelResult<std::optional<JobRow>> find_canonical(db::Pool& pool, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto result, pool.query("SELECT * FROM qel.jobs WHERE id = $1", db::Params().add(id)));
  if (result.empty()) return std::optional<JobRow>{};
  QEL_TRY_DB_ASSIGN(auto job, JobRow::from_row(result.row(0)));
  return std::optional(std::move(job));
}

ModelResult<std::optional<JobRow>> find_queued(db::Pool& pool, const QueueStorage& storage, std::int64_t id) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  return storage.find_job(*conn, id);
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

ModelResult<std::vector<JobRow>> list_jobs(db::Pool& pool, const ListJobsFilter& filter) {
  return route(
      pool, [&] { return list_canonical(pool, filter); },
      [&](const QueueStorage& storage) { return list_queued(pool, storage, filter); });
}

ModelResult<JobRow> get_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_ASSIGN(auto job, route(
                               pool, [&] { return find_canonical(pool, id); },
                               [&](const QueueStorage& storage) { return find_queued(pool, storage, id); }));
  if (!job) return Err{ModelError::JobNotFound{id}};
  return std::move(*job);
}

ModelResult<JobLookup> lookup_job(db::Pool& pool, std::int64_t id) {
  QEL_TRY_ASSIGN(auto job, get_job(pool, id));
  using Dlq = std::optional<dlq::DlqInfo>;
  QEL_TRY_ASSIGN(auto info, route(
                                pool, [] { return ModelResult<Dlq>(Dlq{}); },
                                [&](const QueueStorage&) -> ModelResult<Dlq> {
                                  QEL_TRY_ASSIGN(auto row, dlq::get_dlq_entry(pool, id));
                                  if (!row) return Dlq{};
                                  return Dlq(dlq::DlqInfo::from_row(*row));
                                }));
  return JobLookup{std::move(job), std::move(info)};
}

}  // namespace qel::admin
