// The reads behind the dashboard's statistics: how many jobs are in each
// state, and which kinds and queues currently have jobs. Each call decides
// afresh which engine holds the jobs. The canonical engine answers from the
// admin metadata caches that the schema keeps current, never by counting
// jobs; queue storage counts its substrate's rows.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "db/pool.h"
#include "error.h"
#include "job/job_state.h"

namespace qel::admin {

using StateCounts = std::map<JobState, std::int64_t>;

// All eight states, a state without jobs counted 0.
ModelResult<StateCounts> state_counts(db::Pool& pool);
// Names in the database's order (ascending by its collation), each once.
ModelResult<std::vector<std::string>> distinct_kinds(db::Pool& pool);
ModelResult<std::vector<std::string>> distinct_queues(db::Pool& pool);

// The WITH clause that defines current_jobs (job_id, kind, queue, state,
// created_at, run_at, finalized_at) over every job a substrate holds; the
// caller's SELECT follows it. `schema` is the quoted substrate schema.
std::string current_jobs_sql(const std::string& schema);

}  // namespace qel::admin
