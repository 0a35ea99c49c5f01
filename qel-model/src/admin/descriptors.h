// Display metadata that worker code declares for its queues and job kinds,
// looked up for many names at once, and the job view that carries it.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "db/executor.h"
#include "db/pool.h"
#include "queue_storage/dlq_row.h"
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

// Every descriptor of both kinds (columns of_queue, name, then the
// descriptor's), or one row more than kPreloadedDescriptors when there are
// more. It depends on no job, so it travels with the statement that reads
// the jobs, instead of a lookup of their names after it; past the bound the
// lookup costs less than reading every row.
inline constexpr int kPreloadedDescriptors = 200;
extern const std::string kAllDescriptors;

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

// The views of `jobs`, without dead-letter facts. Their descriptors come
// from `all_descriptors`, an answer of kAllDescriptors, when it holds them
// all; else they are looked up.
ModelResult<std::vector<JobDetail>> job_views(db::Executor& db, std::vector<JobRow> jobs,
                                              const db::QueryResult* all_descriptors = nullptr);
// The views of `jobs` (moved from) built from `all_descriptors` alone;
// nothing, and `jobs` left as they were, when it does not hold them all.
ModelResult<std::optional<std::vector<JobDetail>>> preloaded_job_views(std::vector<JobRow>& jobs,
                                                                       const db::QueryResult& all_descriptors);

}  // namespace qel::admin
