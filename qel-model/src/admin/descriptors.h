// Display metadata that worker code declares for its queues and job kinds,
// looked up for many names at once, and the job view that carries it.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "dlq/dlq_row.h"
#include "error.h"
#include "job/job_row.h"
#include "util/json.h"

namespace qel::admin {

// The metadata of one queue or one job kind; the name is the map's key.
struct Descriptor {
  std::optional<std::string> display_name;
  std::optional<std::string> description;
  std::optional<std::string> owner;
  std::optional<std::string> docs_url;
  std::vector<std::string> tags;
  RawJson extra;

  // The columns display_name, description, owner, docs_url, tags, extra.
  static db::DbResult<Descriptor> from_row(const db::Row& row);
  // The six members, in field order.
  void write_members(Json& object) const;
  // The object of those members, written straight into `w`.
  void write_json(JsonWriter& w) const;
  Json to_json() const;
};
using QueueDescriptor = Descriptor;
using KindDescriptor = Descriptor;

// One statement each, whatever the number of names; none for an empty list.
// Names without a descriptor row are absent from the map.
ModelResult<std::map<std::string, QueueDescriptor>> queue_descriptors(db::Pool& pool,
                                                                      const std::vector<std::string>& queues);
ModelResult<std::map<std::string, KindDescriptor>> kind_descriptors(db::Pool& pool,
                                                                    const std::vector<std::string>& kinds);

// The descriptors of the queues and kinds of `jobs`, both looked up in one
// statement (a job view needs both, and a page of them is read often).
struct JobDescriptors {
  std::map<std::string, QueueDescriptor> queues;
  std::map<std::string, KindDescriptor> kinds;
};
ModelResult<JobDescriptors> job_descriptors(db::Executor& db, const std::vector<JobRow>& jobs);

// A statement that reads, beside the statement `page_sql` over qel.jobs
// (with the same parameters), the descriptors of the queues and kinds its
// rows name: one row per name, found or not.
std::string page_descriptors_sql(std::string_view page_sql);
// The names whose descriptors a page_descriptors_sql answer looked up.
struct DescribedNames {
  std::set<std::string> queues;
  std::set<std::string> kinds;
};
// The descriptors of such an answer (or job_descriptors'), and the names
// it looked up.
ModelResult<void> read_descriptors(const db::QueryResult& result, JobDescriptors& out, DescribedNames* looked_at);

// The job view of the admin API: the row, the priority it was enqueued
// with, its queue's and kind's descriptors and its dead-letter facts.
struct JobDetail {
  JobRow job;
  std::int16_t original_priority = 0;
  std::optional<QueueDescriptor> queue_descriptor;
  std::optional<KindDescriptor> kind_descriptor;
  std::optional<dlq::DlqInfo> dlq;

  // The priority recorded in the metadata when it is an integer of the
  // signed 64-bit range, kept to its low 16 bits; else the job's priority.
  static std::int16_t original_priority_of(const JobRow& job);
  static JobDetail build(JobRow job, const std::map<std::string, QueueDescriptor>& queues,
                         const std::map<std::string, KindDescriptor>& kinds, std::optional<dlq::DlqInfo> dlq);
  // The row's members, then "original_priority", "queue_descriptor",
  // "kind_descriptor" and, only with a dead-letter row, "dlq".
  void write_json(JsonWriter& w) const;
  Json to_json() const;
};

// The views of `jobs`, without dead-letter facts. With the answer of
// page_descriptors_sql for the statement that read them, their descriptors
// come from it (a job whose names it did not look up has them looked up);
// without, they are read.
ModelResult<std::vector<JobDetail>> job_views(db::Executor& db, std::vector<JobRow> jobs,
                                              const db::QueryResult* page_descriptors = nullptr);

}  // namespace qel::admin
