#include "admin/top_errors.h"

#include <algorithm>
#include <map>
#include <tuple>

#include "admin/job_reads.h"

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

ModelResult<TopErrors> top_errors(db::Pool& pool, const TopErrorsQuery& query) {
  TopErrors out;
  out.since = query.since;
  std::map<std::optional<std::string>, ErrorGroup> groups;
  for (const JobState state : {JobState::Failed, JobState::Retryable}) {
    ListJobsFilter filter;
    filter.state = state;
    filter.queue = query.queue;
    filter.kind = query.kind;
    std::int64_t read = 0;
    while (read < kTopErrorsScanJobs) {
      filter.limit = std::min<std::int64_t>(1000, kTopErrorsScanJobs - read);
      QEL_TRY_ASSIGN(const auto page, list_job_views(pool, filter));
      read += static_cast<std::int64_t>(page.size());
      for (const auto& detail : page) {
        const auto& job = detail.job;
        const auto at = failed_at(job);
        if (!at || *at < query.since) continue;
        const auto text = last_error_text(job);
        std::optional<std::string> key;
        if (text) key = error_first_line(*text);
        auto& g = groups[key];
        if (g.count == 0 || job.id > g.sample_job_id) g.sample_job_id = job.id;
        if (g.count == 0 || *at > g.last_seen) g.last_seen = *at;
        g.error = key;
        ++g.count;
      }
      if (static_cast<std::int64_t>(page.size()) < *filter.limit) break;
      filter.before_id = page.back().job.id;
      if (read >= kTopErrorsScanJobs) out.complete = false;
    }
    out.examined += read;
  }
  for (auto& [key, g] : groups) out.groups.push_back(std::move(g));
  std::sort(out.groups.begin(), out.groups.end(), [](const ErrorGroup& a, const ErrorGroup& b) {
    return std::tie(b.count, b.last_seen, a.error) < std::tie(a.count, a.last_seen, b.error);
  });
  if (out.groups.size() > kTopErrorGroups) out.groups.resize(kTopErrorGroups);
  return out;
}

}  // namespace qel::admin
