// The callbacks of an outside system on an attempt that waits for it:
// completing, failing or extending it. Each acts wherever the job lives, in
// one transaction that also makes the routing decision; during a mixed
// transition the canonical tables are tried first (they hold the attempts
// of jobs enqueued before it), then the substrate.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "db/pool.h"
#include "db/types.h"
#include "error.h"
#include "job/job_row.h"
#include "util/json.h"

namespace qel::admin {

// The constraint a UniqueConflict names when one callback id matches more
// than one live attempt. The canonical table cannot hold such a pair (its
// callback id is unique); a substrate can, and then nothing is completed.
inline constexpr std::string_view kCallbackIdOneAttempt = "callback_id_one_attempt";

// Completes the attempt (waiting_external or running) whose callback id is
// `callback_id` and, when given, whose run lease is `run_lease`; returns the
// completed job. `payload` is what the callback delivered: it is accepted
// and stored nowhere.
//
// Canonical: the completion time is the database's now(); progress,
// heartbeat, deadline and the six callback columns are cleared. Queue
// storage: the lease is removed, its receipt closed with "completed", and a
// completed terminal row written, stamped with the program's clock and
// keeping the attempt's last progress.
//
// Errors: CallbackNotFound (the id in lower-case hyphenated form) when no
// such attempt exists; UniqueConflict naming kCallbackIdOneAttempt when
// the id matches more than one; database and conversion failures. Every
// failure rolls the whole change back.
ModelResult<JobRow> complete_external(db::Pool& pool, const db::Uuid& callback_id, const std::optional<Json>& payload,
                                      std::optional<std::int64_t> run_lease);

// Fails, for good, the attempt (waiting_external or running) whose callback
// id is `callback_id`; `error` is the outside system's account, recorded in
// the job's errors with the attempt number and the time. No retry follows.
//
// Canonical: the failure time is the database's now(); heartbeat, deadline
// and the six callback columns are cleared. Queue storage: the lease is
// removed, its receipt closed with "failed", and a failed terminal row
// written, stamped with the program's clock; its error entry is marked
// terminal.
//
// Errors as complete_external's.
ModelResult<JobRow> fail_external(db::Pool& pool, const db::Uuid& callback_id, const std::string& error);

// Moves the callback deadline of the waiting_external attempt whose callback
// id is `callback_id` to `timeout_seconds` from now (a finite, non-negative
// number the caller has checked); returns the job as it then stands. A
// running attempt has no callback deadline to move: CallbackNotFound.
//
// Errors as complete_external's; a refused heartbeat moves no deadline.
ModelResult<JobRow> heartbeat_external(db::Pool& pool, const db::Uuid& callback_id, double timeout_seconds);

}  // namespace qel::admin
