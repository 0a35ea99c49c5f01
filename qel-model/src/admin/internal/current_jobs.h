// `current_jobs`: the SQL prelude through which administration queries see
// every job a substrate holds, one row per job, with the columns job_id,
// kind, queue, state, created_at, run_at and finalized_at.
//
// A job leaves traces in several tables at once (a claimed ready row stays
// behind its claim; an attempt may exist only as a receipt until its worker
// writes a lease). The prelude keeps exactly one trace per job: a waiting
// ready row counts only while no later attempt of the job exists, and an
// attempt held only by an open receipt counts as running.
#pragma once

#include <string>
#include <string_view>

#include "queue_storage/internal/queue_storage.h"

namespace qel::admin {

// "WITH current_available AS (...), current_jobs AS (...)" for the handle's
// schema, followed by a line break: append ", more AS (...)" or a SELECT
// that reads current_jobs.
std::string current_jobs_prelude(const queue_storage::QueueStorage& storage);

// The same common table expressions without the leading WITH, holding only
// the rows of the jobs whose ids the SQL expression `ids` (a bigint[],
// evaluated once, for example "(SELECT ids FROM picked)::bigint[]") names.
// Every source is then read through its job-id index, so the cost follows the
// number of ids, not the size of the substrate; the rows are exactly those
// of the whole prelude with a job id in the array.
std::string current_jobs_of(const queue_storage::QueueStorage& storage, std::string_view ids);

}  // namespace qel::admin
