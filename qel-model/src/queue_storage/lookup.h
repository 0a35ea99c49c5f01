// A job looked up in one named substrate, for a caller that knows which
// substrate to ask and needs no routing decision: a measurement of the
// engine's own lookup, a tool pointed at a substrate schema. Everything
// else reads jobs through the admin services, which route.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/executor.h"
#include "error.h"
#include "job/job_row.h"

namespace qel::queue_storage {

// The job `job_id` as the substrate in `schema` shows it (its current
// attempt, or its terminal or dead-letter row), in one statement on the
// caller's executor; nothing when the substrate has no trace of it. A schema
// name that is not a safe identifier is a Validation error.
ModelResult<std::optional<JobRow>> find_substrate_job(db::Executor& db, const std::string& schema,
                                                      std::int64_t job_id);

}  // namespace qel::queue_storage
