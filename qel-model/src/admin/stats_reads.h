// The name lists behind the dashboard's statistics: which kinds and queues
// currently have jobs (the counts by state are `job_state_counts`). Each call
// decides afresh which engine holds the jobs. The canonical engine answers
// from the admin metadata caches that the schema keeps current, never by
// reading jobs; queue storage reads its substrate's current jobs.
#pragma once

#include <string>
#include <vector>

#include "db/pool.h"
#include "error.h"

namespace qel::admin {

// Names in the database's order (ascending by its collation), each once.
ModelResult<std::vector<std::string>> distinct_kinds(db::Pool& pool);
ModelResult<std::vector<std::string>> distinct_queues(db::Pool& pool);

}  // namespace qel::admin
