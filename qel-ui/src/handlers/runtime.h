// What worker runtimes and the storage transition report: the runtime
// instances with their counts, and the storage transition's readiness
// report, each served from its dashboard cache.
#pragma once

#include "router.h"

namespace qel::ui {

Handler get_runtime_overview();
Handler get_storage_status();
// The bodies of GET /api/runtime and GET /api/storage (without history), and
// their figures.
ModelResult<CachedRead> load_runtime_overview(db::Pool& pool);
ModelResult<CachedRead> load_storage_status(db::Pool& pool);

}  // namespace qel::ui
