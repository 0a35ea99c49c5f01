// Retrying or cancelling a list of jobs by id in one call, whichever engine
// holds them. Ids that match no job, or jobs in a state the action does not
// apply to, are left out of the result; nothing is refused.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "admin/descriptors.h"
#include "db/pool.h"
#include "error.h"
#include "job/job_row.h"

namespace qel::admin {

// The failed, cancelled and waiting jobs among `ids` back to available with
// attempt 0. Canonical: one statement, rows in the database's order; queue
// storage and a mixed transition (each job in the engine that holds it):
// one transaction, ascending id.
ModelResult<std::vector<JobRow>> bulk_retry_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids);
ModelResult<std::vector<JobRow>> bulk_retry_jobs(db::PooledConnection& session, const std::vector<std::int64_t>& ids);
// Cancels the jobs among `ids` that have not ended. Every running or
// waiting job's worker hears "qel:cancel" with its run lease at commit, as
// with a single cancel. Canonical: rows in the database's order; queue
// storage and a mixed transition (each job in the engine that holds it):
// the ids' order, each id once.
ModelResult<std::vector<JobRow>> bulk_cancel_jobs(db::Pool& pool, const std::vector<std::int64_t>& ids);
ModelResult<std::vector<JobRow>> bulk_cancel_jobs(db::PooledConnection& session, const std::vector<std::int64_t>& ids);
// The views of the jobs a committed change returned (without dead-letter
// facts), read on the session that made the change. The change stands
// whatever happens here, so a failed descriptor read must not turn it into
// a failure: it is logged, and the jobs are answered without descriptors.
std::vector<JobDetail> views_after_change(db::Connection& session, const std::vector<JobRow>& rows);
// The bulk actions above answered with the changed jobs' views, in the
// order above, on one borrowed session; none is borrowed for no ids.
ModelResult<std::vector<JobDetail>> bulk_retry_job_views(db::Pool& pool, const std::vector<std::int64_t>& ids);
ModelResult<std::vector<JobDetail>> bulk_cancel_job_views(db::Pool& pool, const std::vector<std::int64_t>& ids);

}  // namespace qel::admin
