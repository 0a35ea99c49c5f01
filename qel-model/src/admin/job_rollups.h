// The per-minute rollups of the canonical jobs in the program's own schema:
// how the polled reads find them, and their fold.
//
// Writers append signed deltas; a fold moves them into the rollups. A read
// adds the deltas not folded yet to the folded figures in one statement, so
// that its answer is exact as of its snapshot whether or not anyone folds:
// folding only keeps the pending deltas few, and with them the read cheap.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>

#include "db/executor.h"
#include "db/pool.h"
#include "error.h"

namespace qel::admin {

// Whether the rollups are installed (the program's schema is migrated far
// enough). A database whose shared objects another program created may
// lack them; the reads then count the job tables as before.
ModelResult<bool> job_rollups_installed(db::Executor& db);

// Whether the outcome history (a week of how attempts ended, per minute)
// is installed.
ModelResult<bool> job_outcomes_installed(db::Executor& db);

// The figures are counted in whole minutes: a window starts at the first
// whole minute at or after its nominal start, so the minute it would start
// inside (of which the rollups cannot tell a part) is left out.
//
// Jobs created per minute and state since `since` (an SQL expression), as
// rows (bucket, state, count) without order.
std::string rolled_up_timeseries(std::string_view since);

// Completed jobs per `key` ("queue" or "kind") finished in the last hour,
// as rows (key, completed_last_hour).
std::string rolled_up_completions(std::string_view key);

// Per kind, the number of queues holding a job of it in a hot state (the
// states of qel.jobs_hot), as rows (kind, queue_count).
std::string rolled_up_kind_queues();

// The canonical jobs not yet finished (qel.canonical_live_backlog()), as
// one bigint.
const std::string& rolled_up_backlog();

// Folds the pending deltas; returns how many it moved, or nothing when
// another fold held the lock.
ModelResult<std::optional<std::int64_t>> fold_job_rollups(db::Executor& db);
// The same for the outcome history, which also forgets what is older than
// eight days.
ModelResult<std::optional<std::int64_t>> fold_job_outcomes(db::Executor& db);

// Folds the rollups every `interval` on a thread of its own until it is
// destroyed, for a server that can write. One server of several folds at a
// time (the others find the lock taken and wait for the next round). A
// failure is logged, at most once a minute, and retried next round.
class RollupFolder {
 public:
  RollupFolder(std::shared_ptr<db::Pool> pool, std::chrono::milliseconds interval);
  RollupFolder(const RollupFolder&) = delete;
  RollupFolder& operator=(const RollupFolder&) = delete;
  ~RollupFolder();

 private:
  void run(std::stop_token stop);

  std::shared_ptr<db::Pool> pool_;
  std::chrono::milliseconds interval_;
  std::jthread thread_;
};

}  // namespace qel::admin
