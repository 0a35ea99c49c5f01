// What worker runtimes and the storage transition report: the runtime
// instances with their counts, and the storage transition's readiness
// report, each served from its dashboard cache.
#pragma once

#include "router.h"

namespace qel::ui {

Handler get_runtime_overview();
Handler get_storage_status();

}  // namespace qel::ui
