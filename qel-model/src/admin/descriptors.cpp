#include "admin/descriptors.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qel::admin {
namespace {

// `key` is "queue" or "kind", `table` the matching descriptor table.
ModelResult<std::map<std::string, Descriptor>> lookup(db::Pool& pool, std::string_view table, std::string_view key,
                                                      const std::vector<std::string>& names) {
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

template <class T>
std::optional<T> find(const std::map<std::string, T>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::nullopt : std::optional<T>(it->second);
}

}  // namespace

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

Json Descriptor::to_json() const {
  Json o = Json::object();
  write_members(o);
  return o;
}

ModelResult<std::map<std::string, QueueDescriptor>> queue_descriptors(db::Pool& pool,
                                                                      const std::vector<std::string>& queues) {
  return lookup(pool, "qel.queue_descriptors", "queue", queues);
}

ModelResult<std::map<std::string, KindDescriptor>> kind_descriptors(db::Pool& pool,
                                                                    const std::vector<std::string>& kinds) {
  return lookup(pool, "qel.job_kind_descriptors", "kind", kinds);
}

ModelResult<JobDescriptors> job_descriptors(db::Executor& db, const std::vector<JobRow>& jobs) {
  JobDescriptors out;
  if (jobs.empty()) return out;
  std::vector<std::string> queues, kinds;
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
  // Prepared: the plan (two key lookups) is the same for any names.
  QEL_TRY_DB_ASSIGN(
      auto result,
      db.query_prepared("SELECT TRUE AS of_queue, queue AS name, TRUE AS found, display_name, description, owner, "
                        "docs_url, tags, extra FROM qel.queue_descriptors WHERE queue = ANY($1) UNION ALL "
                        "SELECT FALSE, kind, TRUE, display_name, description, owner, docs_url, tags, extra "
                        "FROM qel.job_kind_descriptors WHERE kind = ANY($2)",
                        db::Params().add(queues).add(kinds)));
  QEL_TRY(read_descriptors(result, out, nullptr));
  return out;
}

std::string page_descriptors_sql(std::string_view page_sql) {
  return fmt::format(
      "WITH page AS ({}) "
      "SELECT TRUE AS of_queue, p.name, d.queue IS NOT NULL AS found, d.display_name, d.description, d.owner, "
      "d.docs_url, d.tags, d.extra FROM (SELECT DISTINCT queue AS name FROM page) AS p "
      "LEFT JOIN qel.queue_descriptors AS d ON d.queue = p.name UNION ALL "
      "SELECT FALSE, p.name, d.kind IS NOT NULL, d.display_name, d.description, d.owner, d.docs_url, d.tags, d.extra "
      "FROM (SELECT DISTINCT kind AS name FROM page) AS p LEFT JOIN qel.job_kind_descriptors AS d ON d.kind = p.name",
      page_sql);
}

ModelResult<void> read_descriptors(const db::QueryResult& result, JobDescriptors& out, DescribedNames* looked_at) {
  for (int i = 0; i < result.rows(); ++i) {
    const auto row = result.row(i);
    QEL_TRY_DB_ASSIGN(const bool of_queue, row.get<bool>("of_queue"));
    QEL_TRY_DB_ASSIGN(auto name, row.get<std::string>("name"));
    QEL_TRY_DB_ASSIGN(const bool found, row.get<bool>("found"));
    if (looked_at) (of_queue ? looked_at->queues : looked_at->kinds).insert(name);
    if (!found) continue;
    QEL_TRY_DB_ASSIGN(auto d, Descriptor::from_row(row));
    (of_queue ? out.queues : out.kinds).emplace(std::move(name), std::move(d));
  }
  return {};
}

ModelResult<std::vector<JobDetail>> job_views(db::Executor& db, std::vector<JobRow> jobs,
                                              const db::QueryResult* page_descriptors) {
  JobDescriptors descriptors;
  if (page_descriptors) {
    DescribedNames looked_at;
    QEL_TRY(read_descriptors(*page_descriptors, descriptors, &looked_at));
    // The descriptors were read under a snapshot of their own: a job that
    // entered the page between the two reads has its names looked up now.
    std::vector<JobRow> missed;
    for (const auto& job : jobs) {
      if (!looked_at.queues.count(job.queue) || !looked_at.kinds.count(job.kind)) missed.push_back(job);
    }
    if (!missed.empty()) {
      QEL_TRY_ASSIGN(auto more, job_descriptors(db, missed));
      descriptors.queues.merge(more.queues);
      descriptors.kinds.merge(more.kinds);
    }
  } else {
    QEL_TRY_ASSIGN(descriptors, job_descriptors(db, jobs));
  }
  std::vector<JobDetail> views;
  views.reserve(jobs.size());
  for (auto& job : jobs) {
    views.push_back(JobDetail::build(std::move(job), descriptors.queues, descriptors.kinds, std::nullopt));
  }
  return views;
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
  if (it == metadata.end() || !it->is_number_integer()) return job.priority;
  if (it->is_number_unsigned() && it->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return job.priority;
  }
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(it->get<std::int64_t>() & 0xFFFF));
}

JobDetail JobDetail::build(JobRow job, const std::map<std::string, QueueDescriptor>& queues,
                           const std::map<std::string, KindDescriptor>& kinds, std::optional<dlq::DlqInfo> dlq) {
  JobDetail d;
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

Json JobDetail::to_json() const {
  return embed_written([&](JsonWriter& w) { write_json(w); });
}

}  // namespace qel::admin
