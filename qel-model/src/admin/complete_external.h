// Completing a job whose attempt waits for a callback from an outside
// system: the job is marked completed wherever it lives, in one transaction
// that also makes the routing decision.
#pragma once

#include <cstdint>
#include <optional>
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

}  // namespace qel::admin
