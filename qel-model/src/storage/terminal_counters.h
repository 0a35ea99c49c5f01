// The operator's recount of the active substrate's terminal counts.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/pool.h"
#include "error.h"

namespace qel::storage {

struct RebuiltCounters {
  std::string schema;
  std::int64_t rows = 0;  // folded counter rows written
};

// Recounts the terminal counts of the substrate that holds the jobs, in the
// transaction that decided on it, and marks them trusted; nothing while
// every job is canonical. A failure keeps the previous counts.
ModelResult<std::optional<RebuiltCounters>> rebuild_active_terminal_counters(db::Pool& pool);

}  // namespace qel::storage
