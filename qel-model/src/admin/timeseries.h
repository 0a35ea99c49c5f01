// Jobs created per minute over a recent window, split by the state each job
// is in now: the dashboard's sparklines.
#pragma once

#include <cstdint>
#include <vector>

#include "db/pool.h"
#include "error.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::admin {

struct TimeseriesBucket {
  Timestamp bucket;  // the creation minute
  JobState state{};
  std::int64_t count = 0;

  // {"bucket", "state", "count"}
  Json to_json() const;
};

// The jobs created in the last `minutes` minutes (zero and negative values
// taken as they are), one row per minute and state that has jobs, by minute
// ascending. The canonical engine measures from the transaction's start,
// queue storage from the actual time. With the program's rollups installed
// the canonical engine counts whole minutes: the window starts at the first
// whole minute at or after its nominal start.
//
// Callers refuse more than kTimeseriesMaxMinutes (a week, the span the
// rollups keep).
inline constexpr std::int32_t kTimeseriesMaxMinutes = 7 * 24 * 60;
ModelResult<std::vector<TimeseriesBucket>> job_timeseries(db::Pool& pool, std::int32_t minutes);

}  // namespace qel::admin
