// What GET /metrics exports of each dashboard read, in the Prometheus text
// format, written from the values the read's answer is made of. A cached
// read keeps them beside its answer, so that a scrape takes the figures as
// they are instead of reading them back out of the answer's JSON.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "admin/queues.h"
#include "admin/runtime_summaries.h"
#include "dlq/dlq.h"
#include "job/job_state.h"
#include "storage/status_report.h"

namespace qel::ui::figures {

std::string job_counts(const std::map<JobState, std::int64_t>& counts);
std::string queues(const std::vector<admin::QueueOverview>& overviews);
std::string dlq_depth(const std::vector<dlq::QueueDepth>& by_queue);
std::string runtime(const admin::RuntimeOverview& overview);
std::string storage(const storage::StorageStatusReport& report);

}  // namespace qel::ui::figures
