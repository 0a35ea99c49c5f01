// What the worker runtimes report per queue (admin::QueueRuntimeSummary),
// served from its dashboard cache.
#pragma once

#include "router.h"

namespace qel::ui {

Handler list_queue_runtime();

}  // namespace qel::ui
