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

// Answers a cached route: a fresh entry on the connection's own thread with
// no database work; otherwise one shared load, made by `load` on the
// database threads.
Handler cached(BodyCache DashboardCaches::*cache, std::function<ModelResult<std::string>(db::Pool&)> load);

}  // namespace qel::ui
