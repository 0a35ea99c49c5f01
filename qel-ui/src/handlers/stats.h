// Statistics and capabilities: the job counts by state (served from the
// stats cache), the kind and queue names that have jobs, and what the
// server allows the front end to do.
#pragma once

#include "router.h"

namespace qel::ui {

Handler get_stats();
Handler list_kind_names();
Handler list_queue_names();
Handler get_capabilities();
// Jobs created per minute over the last `minutes` (60 when absent), by state.
Handler get_timeseries();
Handler get_history();
Handler get_top_errors();

// The load behind a cached route: its answer and its figures.
using CachedLoad = std::function<ModelResult<CachedRead>(db::Pool&)>;

// The cache entry of a read: a fresh one at once, on the caller's thread
// with no database work; otherwise one shared load, made by `load` on the
// database threads. `done` gets the entry or the load's failure.
void read_cached(const AppState& state, BodyCache DashboardCaches::*cache, const CachedLoad& load,
                 std::function<void(BodyCache::Outcome)> done);
// Answers a cached route with its entry's body.
Handler cached(BodyCache DashboardCaches::*cache, CachedLoad load);

// The job counts by state (GET /api/stats).
ModelResult<CachedRead> load_job_counts(db::Pool& pool);

}  // namespace qel::ui
