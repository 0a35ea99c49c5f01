/*
 * Reads display metadata for queues and job kinds from their two tables and joins it to job rows
 * to form the job views that are written as JSON. A page of jobs takes one of two paths:
 * descriptors already fetched with kAllDescriptors are filtered down to the names in use, or
 * job_descriptors looks those names up in one statement. Both paths end in build_views, which
 * moves the rows out of the caller's vector, so whatever needs the jobs' names must run before it.
 */
#include "admin/descriptors.h"

#include <fmt/format.h>

#include <algorithm>

namespace qel::admin {
namespace {

// `key` is "queue" or "kind", `table` the matching descriptor table.
ModelResult<std::map<std::string, Descriptor>> lookup(db::Pool& pool, std::string_view table, std::string_view key,
                                                      const std::vector<std::string>& names) {
  // `table` and `key` become part of the SQL text, so they must be fixed identifiers, as both
  // callers pass; the names travel as the bound array $1.
  std::map<std::string, Descriptor> out;
  if (names.empty()) return out;
  QEL_TRY_DB_ASSIGN(auto result, pool.query(fmt::format("SELECT {0}, display_name, description, owner, docs_url, tags, "
                                                      "extra FROM {1} WHERE {0} = ANY($1)",
                                                      key, table),
                                          db::Params().add(names)));
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    QEL_TRY_DB_ASSIGN(auto name, row.get<std::string>(std::string(key)));
    QEL_TRY_DB_ASSIGN(auto d, Descriptor::from_row(row));
    out.emplace(std::move(name), std::move(d));
  }
  return out;
}

// Returns a copy, so the view stays valid after the map is gone.
template <class T>
std::optional<T> find(const std::map<std::string, T>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<T>(it->second);
}

}  // namespace

// Stops at the first column that fails to convert and returns that failure, never a half-filled
// descriptor. The four text columns may be NULL and then stay empty optionals.
db::DbResult<Descriptor> Descriptor::from_row(const db::Row& row) {
  Descriptor d;
  QEL_TRY_ASSIGN(d.display_name, row.get<std::optional<std::string>>("display_name"));
  QEL_TRY_ASSIGN(d.description, row.get<std::optional<std::string>>("description"));
  QEL_TRY_ASSIGN(d.owner, row.get<std::optional<std::string>>("owner"));
  QEL_TRY_ASSIGN(d.docs_url, row.get<std::optional<std::string>>("docs_url"));
  QEL_TRY_ASSIGN(d.tags, read_tags_column(row));
  QEL_TRY_ASSIGN(d.extra, row.get<RawJson>("extra"));
  return d;
}

void Descriptor::write_members(Json& o) const {
  o["display_name"] = optional_json(display_name);
  o["description"] = optional_json(description);
  o["owner"] = optional_json(owner);
  o["docs_url"] = optional_json(docs_url);
  write_tags_field(o, tags);
  o["extra"] = embed(extra);
}

// Must name the same members in the same order as write_members, which builds the same object as a
// Json value; a new field has to be added to both.
void Descriptor::write_json(JsonWriter& w) const {
  w.begin_object();
  write_member(w, "display_name", display_name);
  write_member(w, "description", description);
  write_member(w, "owner", owner);
  write_member(w, "docs_url", docs_url);
  write_member(w, "tags", tags);
  write_member(w, "extra", extra);
  w.end_object();
}

ModelResult<std::map<std::string, QueueDescriptor>> queue_descriptors(db::Pool& pool,
                                                                      const std::vector<std::string>& queues) {
  return lookup(pool, "qel.queue_descriptors", "queue", queues);
}

ModelResult<std::map<std::string, KindDescriptor>> kind_descriptors(db::Pool& pool,
                                                                    const std::vector<std::string>& kinds) {
  return lookup(pool, "qel.job_kind_descriptors", "kind", kinds);
}

namespace {

// The names a set of jobs needs descriptors for, each list sorted and
// without repeats.
struct NeededNames {
  std::vector<std::string> queues, kinds;

  // Copies the names, so the object stays usable after the jobs are moved from. Queues b, a, b
  // become a, b: sorting brings repeats together for unique and gives wants the order its binary
  // search relies on.
  explicit NeededNames(const std::vector<JobRow>& jobs) {
    queues.reserve(jobs.size());
    kinds.reserve(jobs.size());
    for (const auto& job : jobs) {
      queues.push_back(job.queue);
      kinds.push_back(job.kind);
    }
    for (auto* names : {&queues, &kinds}) {
      std::sort(names->begin(), names->end());
      names->erase(std::unique(names->begin(), names->end()), names->end());
    }
  }

  // A queue and a kind may share a name, so the flag picks the list to search. The transparent
  // comparison avoids building a string from the view.
  bool wants(bool of_queue, std::string_view name) const {
    const auto& names = of_queue ? queues : kinds;
    return std::binary_search(names.begin(), names.end(), name, std::less<>());
  }
};

// The descriptor rows of `result` (columns of_queue, name, then the
// descriptor's), those `needed` names only when given.
ModelResult<JobDescriptors> read_descriptors(const db::QueryResult& result, const NeededNames* needed) {
  JobDescriptors out;
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    QEL_TRY_DB_ASSIGN(const bool of_queue, row.get<bool>("of_queue"));
    QEL_TRY_DB_ASSIGN(auto name, row.get<std::string>("name"));
    // Skipped before the descriptor's columns are read, so rows that no job needs cost no
    // conversion and cannot fail the call.
    if (needed && !needed->wants(of_queue, name)) continue;
    QEL_TRY_DB_ASSIGN(auto d, Descriptor::from_row(row));
    (of_queue ? out.queues : out.kinds).emplace(std::move(name), std::move(d));
  }
  return out;
}

}  // namespace

ModelResult<JobDescriptors> job_descriptors(db::Executor& db, const std::vector<JobRow>& jobs) {
  if (jobs.empty()) return JobDescriptors{};
  const NeededNames needed(jobs);
  // Prepared: the plan (two key lookups) is the same for any names.
  QEL_TRY_DB_ASSIGN(
      auto result,
      db.query_prepared("SELECT TRUE AS of_queue, queue AS name, display_name, description, owner, docs_url, tags, "
                        "extra FROM qel.queue_descriptors WHERE queue = ANY($1) UNION ALL "
                        "SELECT FALSE, kind, display_name, description, owner, docs_url, tags, extra "
                        "FROM qel.job_kind_descriptors WHERE kind = ANY($2)",
                        db::Params().add(needed.queues).add(needed.kinds)));
  // No filter is needed, since the statement already selected by these names.
  return read_descriptors(result, nullptr);
}

// The limit covers queues and kinds together: with a bound of 200 at most 201 rows return, and the
// 201st only signals that the answer may be incomplete. Without an ORDER BY, which rows were cut
// off is unknown.
const std::string kAllDescriptors = fmt::format(
    "SELECT TRUE AS of_queue, queue AS name, display_name, description, owner, docs_url, tags, extra "
    "FROM qel.queue_descriptors UNION ALL "
    "SELECT FALSE, kind, display_name, description, owner, docs_url, tags, extra FROM qel.job_kind_descriptors "
    "LIMIT {}",
    kPreloadedDescriptors + 1);

namespace {

// Leaves `jobs` at its old size but with moved-from rows, so callers must not read them
// afterwards.
std::vector<JobDetail> build_views(std::vector<JobRow>& jobs, const JobDescriptors& descriptors) {
  std::vector<JobDetail> views;
  views.reserve(jobs.size());
  for (auto& job : jobs) {
    views.push_back(JobDetail::build(std::move(job), descriptors.queues, descriptors.kinds, std::nullopt));
  }
  return views;
}

}  // namespace

ModelResult<std::optional<std::vector<JobDetail>>> preloaded_job_views(std::vector<JobRow>& jobs,
                                                                       const db::QueryResult& all_descriptors) {
  // Decided before any job is touched: 200 rows are a full answer, 201 are not.
  if (all_descriptors.rows() > kPreloadedDescriptors) return std::optional<std::vector<JobDetail>>{};
  // Every descriptor there is: a name without a row has none.
  const NeededNames needed(jobs);
  QEL_TRY_ASSIGN(auto descriptors, read_descriptors(all_descriptors, &needed));
  return std::optional(build_views(jobs, descriptors));
}

ModelResult<std::vector<JobDetail>> job_views(db::Executor& db, std::vector<JobRow> jobs,
                                              const db::QueryResult* all_descriptors) {
  if (all_descriptors) {
    // A conversion failure here is returned, not retried through the lookup. Only an empty
    // optional falls through, and then `jobs` is still intact for job_descriptors.
    QEL_TRY_ASSIGN(auto views, preloaded_job_views(jobs, *all_descriptors));
    if (views) return std::move(*views);
  }
  QEL_TRY_ASSIGN(auto descriptors, job_descriptors(db, jobs));
  return build_views(jobs, descriptors);
}

std::int16_t JobDetail::original_priority_of(const JobRow& job) {
  // Most metadata never names the key, and its text says so without a
  // parse. An escape could spell the key otherwise, so text with any
  // backslash is parsed.
  const std::string& text = job.metadata.text();
  if (text.find("_qel_original_priority") == std::string::npos && text.find('\\') == std::string::npos) {
    return job.priority;
  }
  const Json metadata = job.metadata.to_json();
  if (!metadata.is_object()) return job.priority;
  auto it = metadata.find("_qel_original_priority");
  // A fraction such as 2.0 or a string such as "2" is not an integer here and gives the job's
  // current priority.
  if (it == metadata.end() || !it->is_number_integer()) return job.priority;
  // Unsigned values above the signed maximum would wrap when read as int64, so 9223372036854775808
  // falls back to the job's priority.
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return job.priority;
  }
  // Keeps the low 16 bits as a signed number instead of clamping: 3 stays 3, 65537 becomes 1 and
  // 40000 becomes -25536.
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF));
}

JobDetail JobDetail::build(JobRow job, const std::map<std::string, QueueDescriptor>& queues,
                           const std::map<std::string, KindDescriptor>& kinds, std::optional<dlq::DlqInfo> dlq) {
  JobDetail d;
  // The priority and both descriptors are read from `job` first, because the move into d.job below
  // empties it.
  d.original_priority = original_priority_of(job);
  d.queue_descriptor = find(queues, job.queue);
  d.kind_descriptor = find(kinds, job.kind);
  d.dlq = std::move(dlq);
  d.job = std::move(job);
  return d;
}

void JobDetail::write_json(JsonWriter& w) const {
  w.begin_object();
  job.write_members(w);
  write_member(w, "original_priority", original_priority);
  // The pairs hold pointers, so no descriptor is copied. A missing descriptor is still written, as
  // null, whereas the dlq key is left out altogether.
  for (const auto& [name, descriptor] : {std::pair{"queue_descriptor", &queue_descriptor},
                                         std::pair{"kind_descriptor", &kind_descriptor}}) {
    w.key(name);
    if (*descriptor) {
      (*descriptor)->write_json(w);
    } else {
      w.null();
    }
  }
  if (dlq) w.key("dlq").value(dlq->to_json());
  w.end_object();
}

// Goes through write_json, so both forms of the view carry the same members.
Json JobDetail::to_json() const {
  return embed_written([&](JsonWriter& w) { write_json(w); });
}

}  // namespace qel::admin
