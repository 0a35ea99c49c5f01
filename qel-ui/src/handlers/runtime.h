// What worker runtimes and the storage transition report: the storage
// transition's readiness report, served from its dashboard cache.
#pragma once

#include "router.h"

namespace qel::ui {

Handler get_storage_status();

}  // namespace qel::ui
