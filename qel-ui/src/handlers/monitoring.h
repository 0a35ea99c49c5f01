// What load balancers, orchestrators and monitoring ask of a server, on the
// admin server and the callback receiver alike: GET /healthz (the process
// answers; no database work), GET /readyz (a pooled session answers
// SELECT 1 within kReadyWithin, else 503 with the reason) and GET /metrics
// (the Prometheus text format).
//
// The admin server's /metrics reads the dashboard's own caches, through the
// very loads of its cached routes, so a scrape never adds a scan of its
// own: at most one refresh per cache and time-to-live, shared with the
// dashboards open at the time. Each entry keeps its figures beside the
// route's answer (handlers/figures.h), and a scrape takes those.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "router.h"

namespace qel::ui {

inline constexpr std::chrono::seconds kReadyWithin{1};

Handler get_health();
Handler get_readiness();
// With `dashboard_reads`, the jobs, queues, dead-letter depth, runtime
// instances and storage transition from the dashboard caches; always the
// pool's sessions and the counters the server records (HTTP answers and
// dead-letter actions).
Handler get_metrics(bool dashboard_reads);

// The three routes, and the patterns of those answered under any Host
// (the two health checks: load balancers send whatever Host they like).
std::vector<Route> monitoring_routes(bool dashboard_reads);
std::vector<std::string> host_exempt_patterns();

}  // namespace qel::ui
