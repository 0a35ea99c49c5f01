// Queues and job kinds as a whole: the one-row-per-queue and per-kind
// overviews, the job counts by state, and the operator's pause, resume and
// drain of a queue, whichever engine holds the jobs.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "admin/descriptors.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

// What the overviews show of a queue's or kind's descriptor: its fields
// (empty without one), when a worker last refreshed it, whether that is
// too long ago, and whether live workers disagree on it.
struct DescriptorStatus {
  Descriptor descriptor;  // no tags and {} extra without a descriptor row
  std::optional<Timestamp> last_seen_at;
  bool stale = false;
  bool mismatch = false;

  // Appends display_name .. extra, descriptor_last_seen_at,
  // descriptor_stale and descriptor_mismatch.
  void write_members(Json& object) const;
};

struct QueueOverview {
  std::string queue;
  DescriptorStatus descriptor;
  std::int64_t total_queued = 0;
  std::int64_t scheduled = 0;
  std::int64_t available = 0;
  std::int64_t retryable = 0;
  std::int64_t running = 0;
  std::int64_t failed = 0;
  std::int64_t waiting_external = 0;
  std::int64_t completed_last_hour = 0;
  std::optional<double> lag_seconds;
  bool paused = false;

  // The twenty members in field order; a lag that is not finite is null.
  Json to_json() const;
};

struct KindOverview {
  std::string kind;
  DescriptorStatus descriptor;
  std::int64_t job_count = 0;
  std::int64_t queue_count = 0;
  std::int64_t completed_last_hour = 0;

  // The thirteen members in field order.
  Json to_json() const;
};

// Every queue known anywhere (jobs, descriptors, queue metadata, worker
// reports), ordered by name. Canonical counts come from the admin cache,
// never from counting jobs.
ModelResult<std::vector<QueueOverview>> queue_overviews(db::Pool& pool);
// Every job kind known anywhere, ordered by kind.
ModelResult<std::vector<KindOverview>> job_kind_overviews(db::Pool& pool);

// All eight states, each with its count.
ModelResult<std::map<JobState, std::int64_t>> job_state_counts(db::Pool& pool);

// Pausing records who paused the queue and when; it creates the queue's
// metadata row when there is none. Resuming a queue without one is not an
// error and creates none.
ModelResult<void> pause_queue(db::Pool& pool, const std::string& queue, const std::optional<std::string>& paused_by);
ModelResult<void> resume_queue(db::Pool& pool, const std::string& queue);
// Cancels the queue's available, scheduled, retryable and waiting jobs;
// running jobs are left alone. Returns how many were cancelled.
ModelResult<std::uint64_t> drain_queue(db::Pool& pool, const std::string& queue);

}  // namespace qel::admin
