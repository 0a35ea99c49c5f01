#include "admin/top_errors.h"

#include <algorithm>
#include <map>
#include <tuple>

#include <fmt/format.h>

#include "admin/job_reads.h"
#include "routing/routing.h"

namespace qel::admin {

std::string error_first_line(std::string_view text) {
  auto line = text.substr(0, text.find_first_of("\r\n"));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  if (line.size() > kErrorLineBytes) {
    std::size_t cut = kErrorLineBytes;
    // Back to the first byte of the character the cut falls in.
    while (cut > 0 && (static_cast<unsigned char>(line[cut]) & 0xC0) == 0x80) --cut;
    line = line.substr(0, cut);
  }
  return std::string(line);
}

Json TopErrors::to_json() const {
  Json o = Json::object();
  o["since"] = format_rfc3339(since);
  o["examined"] = examined;
  o["complete"] = complete;
  Json list = Json::array();
  for (const auto& g : groups) {
    Json e = Json::object();
    e["error"] = g.error ? Json(*g.error) : Json(nullptr);
    e["count"] = g.count;
    e["sample_job_id"] = g.sample_job_id;
    e["last_seen"] = format_rfc3339(g.last_seen);
    list.push_back(std::move(e));
  }
  o["groups"] = std::move(list);
  return o;
}

namespace {

// When the job's last attempt failed: a failed job when it ended, a
// retryable one when its attempt began (its error's own time is written by
// the worker, in whatever form).
std::optional<Timestamp> failed_at(const JobRow& job) {
  if (job.state == JobState::Failed && job.finalized_at) return job.finalized_at;
  return job.attempted_at ? job.attempted_at : job.finalized_at;
}

}  // namespace

namespace {

// One failure as the grouping needs it.
struct Failure {
  std::int64_t id = 0;
  std::optional<Timestamp> at;
  std::optional<std::string> error;
};

// Groups the failures at or after `since`.
void add(std::map<std::optional<std::string>, ErrorGroup>& groups, const Failure& f, Timestamp since) {
  if (!f.at || *f.at < since) return;
  std::optional<std::string> key;
  if (f.error) key = error_first_line(*f.error);
  auto& g = groups[key];
  if (g.count == 0 || f.id > g.sample_job_id) g.sample_job_id = f.id;
  if (g.count == 0 || *f.at > g.last_seen) g.last_seen = *f.at;
  g.error = key;
  ++g.count;
}

// The canonical engine's newest failures of each state in one statement
// that reads only what the grouping needs: the jobs list's pages would
// build every job's whole view. $1 queue, $2 kind (NULL for any); rows
// (state, id, at, error), at most kTopErrorsScanJobs + 1 per state so that
// a state with more is known.
std::string canonical_failures() {
  constexpr std::string_view kOne =
      "(SELECT '{0}'::text AS state, id, {1} AS at, CASE WHEN jsonb_typeof(errors[array_upper(errors, 1)] -> "
      "'error') = 'string' THEN errors[array_upper(errors, 1)] ->> 'error' END AS error FROM qel.{2} "
      "WHERE state = '{0}' AND ($1::text IS NULL OR queue = $1) AND ($2::text IS NULL OR kind = $2) "
      "ORDER BY id DESC LIMIT {3})";
  return fmt::format(fmt::runtime(kOne), "failed", "COALESCE(finalized_at, attempted_at)", "jobs_hot",
                     kTopErrorsScanJobs + 1) +
         " UNION ALL " +
         fmt::format(fmt::runtime(kOne), "retryable", "COALESCE(attempted_at, finalized_at)", "scheduled_jobs",
                     kTopErrorsScanJobs + 1);
}

// The newest failures of each state as the jobs list pages them, in any
// engine; the pages hand back whole job views.
ModelResult<std::map<JobState, std::vector<Failure>>> listed_failures(db::Pool& pool, const TopErrorsQuery& query) {
  std::map<JobState, std::vector<Failure>> out;
  for (const JobState state : {JobState::Failed, JobState::Retryable}) {
    auto& failures = out[state];
    ListJobsFilter filter;
    filter.state = state;
    filter.queue = query.queue;
    filter.kind = query.kind;
    while (static_cast<std::int64_t>(failures.size()) <= kTopErrorsScanJobs) {
      filter.limit = std::min<std::int64_t>(1000, kTopErrorsScanJobs + 1 - static_cast<std::int64_t>(failures.size()));
      QEL_TRY_ASSIGN(const auto page, list_job_views(pool, filter));
      for (const auto& detail : page) {
        failures.push_back(Failure{.id = detail.job.id, .at = failed_at(detail.job), .error = last_error_text(detail.job)});
      }
      if (static_cast<std::int64_t>(page.size()) < *filter.limit) break;
      filter.before_id = page.back().job.id;
    }
  }
  return out;
}

}  // namespace

ModelResult<TopErrors> top_errors(db::Pool& pool, const TopErrorsQuery& query) {
  std::map<JobState, std::vector<Failure>> found;
  {
    QEL_TRY_ASSIGN(auto begun, routing::begin_on_engine(pool));
    if (begun.engine.queue_storage) {
      // The pages decide their engine themselves, each in its own transaction.
      if (auto rolled = begun.tx.rollback(); !rolled) return Err{ModelError::from_database_error(rolled.error())};
      QEL_TRY_ASSIGN(found, listed_failures(pool, query));
    } else {
      QEL_TRY_DB_ASSIGN(const auto rows,
                        begun.tx.query(canonical_failures(), db::Params().add(query.queue).add(query.kind)));
      for (int i = 0; i < rows.rows(); ++i) {
        const auto row = rows.row(i);
        QEL_TRY_DB_ASSIGN(const auto state, row.get<std::string>(0));
        Failure f;
        QEL_TRY_DB_ASSIGN(f.id, row.get<std::int64_t>(1));
        QEL_TRY_DB_ASSIGN(f.at, row.get<std::optional<Timestamp>>(2));
        QEL_TRY_DB_ASSIGN(f.error, row.get<std::optional<std::string>>(3));
        found[state == "failed" ? JobState::Failed : JobState::Retryable].push_back(std::move(f));
      }
      if (auto committed = begun.tx.commit(); !committed) return Err{ModelError::from_database_error(committed.error())};
    }
  }
  TopErrors out;
  out.since = query.since;
  std::map<std::optional<std::string>, ErrorGroup> groups;
  for (auto& [state, failures] : found) {
    // The one past the bound only tells that older failures were left.
    if (static_cast<std::int64_t>(failures.size()) > kTopErrorsScanJobs) {
      out.complete = false;
      failures.resize(static_cast<std::size_t>(kTopErrorsScanJobs));
    }
    out.examined += static_cast<std::int64_t>(failures.size());
    for (const auto& f : failures) add(groups, f, query.since);
  }
  for (auto& [key, g] : groups) out.groups.push_back(std::move(g));
  std::sort(out.groups.begin(), out.groups.end(), [](const ErrorGroup& a, const ErrorGroup& b) {
    return std::tie(b.count, b.last_seen, a.error) < std::tie(a.count, a.last_seen, b.error);
  });
  if (out.groups.size() > kTopErrorGroups) out.groups.resize(kTopErrorGroups);
  return out;
}

}  // namespace qel::admin
