/*
 * Answers the per-queue runtime summaries through a dashboard cache; a load reads them from the
 * pool and writes them out as one JSON array, empty when there are none.
 */
#include "handlers/queue_runtime.h"

#include "admin/runtime_summaries.h"
#include "handlers/stats.h"

namespace qel::ui {

Handler list_queue_runtime() {
  return cached(&DashboardCaches::queue_runtime, [](db::Pool& pool) -> ModelResult<CachedRead> {
    QEL_TRY_ASSIGN(auto summaries, admin::queue_runtime_summaries(pool));
    std::string body;
    JsonWriter w(body);
    w.begin_array();
    for (const auto& s : summaries) s.write_json(w);
    w.end_array();
    // /metrics exports nothing of it.
    return CachedRead{std::move(body), {}};
  });
}

}  // namespace qel::ui
