// The canonical engine's job tables, read and changed directly.
//
// The view qel.jobs shows the canonical tables only while routing is
// canonical: from the mixed transition on it shows the substrate, and the
// canonical tables still hold the backlog being drained and the history.
// The admin reads and actions therefore name qel.jobs_hot and
// qel.scheduled_jobs themselves, in every state, so that one statement
// serves both the canonical engine and the canonical remainder of a mixed
// transition. They change the tables as the view's write trigger does: a
// job leaves its row and comes back as a row of the table its new state
// belongs to, so that every trigger of the tables (unique claims, admin
// caches, the wake-up of workers on an available job) sees what the view
// would have made it see.
#pragma once

#include <cstdint>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/executor.h"
#include "error.h"

namespace qel::admin {

// The 27 columns of a job, in the order of qel.jobs and of both tables.
inline constexpr std::string_view kJobColumns =
    "id, kind, queue, args, state, priority, attempt, max_attempts, run_at, heartbeat_at, deadline_at, attempted_at, "
    "finalized_at, created_at, errors, metadata, tags, unique_key, unique_states, callback_id, callback_timeout_at, "
    "callback_filter, callback_on_complete, callback_on_fail, callback_transform, run_lease, progress";

// Every canonical job as one relation (a FROM item named `jobs`), with the
// columns of qel.jobs. `where` ("" or a condition over the job columns) is
// tested in each table, so that each reaches its own indexes.
std::string canonical_jobs(std::string_view where = {});

// A column set to an SQL expression (over the job's old row, `j`).
struct ColumnValue {
  std::string_view column;
  std::string_view value;
};

// What a retry resets and what a cancel clears. The callback columns go
// too, so that a late callback of an ended attempt cannot complete the next
// one. The single and bulk forms change exactly these columns.
inline constexpr ColumnValue kRetryValues[] = {
    {"state", "'available'"},       {"attempt", "0"},           {"run_at", "now()"},
    {"finalized_at", "NULL"},       {"heartbeat_at", "NULL"},   {"deadline_at", "NULL"},
    {"callback_id", "NULL"},        {"callback_timeout_at", "NULL"},
    {"callback_filter", "NULL"},    {"callback_on_complete", "NULL"},
    {"callback_on_fail", "NULL"},   {"callback_transform", "NULL"}};
inline constexpr ColumnValue kCancelValues[] = {
    {"state", "'cancelled'"},       {"finalized_at", "now()"},
    {"callback_id", "NULL"},        {"callback_timeout_at", "NULL"},
    {"callback_filter", "NULL"},    {"callback_on_complete", "NULL"},
    {"callback_on_fail", "NULL"},   {"callback_transform", "NULL"}};
// What the completion of a waiting or running attempt by its callback id
// writes: the attempt's live fields go with its callback.
inline constexpr ColumnValue kCompleteValues[] = {
    {"state", "'completed'"},       {"finalized_at", "now()"},
    {"callback_id", "NULL"},        {"callback_timeout_at", "NULL"},
    {"callback_filter", "NULL"},    {"callback_on_complete", "NULL"},
    {"callback_on_fail", "NULL"},   {"callback_transform", "NULL"},
    {"heartbeat_at", "NULL"},       {"deadline_at", "NULL"},    {"progress", "NULL"}};
// What the failure of a waiting or running attempt by its callback id
// writes: as a completion, but the progress stays and the outside system's
// error ($2) joins the job's errors.
inline constexpr ColumnValue kFailValues[] = {
    {"state", "'failed'"},          {"finalized_at", "now()"},
    {"callback_id", "NULL"},        {"callback_timeout_at", "NULL"},
    {"callback_filter", "NULL"},    {"callback_on_complete", "NULL"},
    {"callback_on_fail", "NULL"},   {"callback_transform", "NULL"},
    {"heartbeat_at", "NULL"},       {"deadline_at", "NULL"},
    {"errors", "j.errors || jsonb_build_object('error', $2::text, 'attempt', j.attempt, 'at', now())::jsonb"}};

// Which tables may hold the jobs a change matches: only qel.jobs_hot when
// the condition names none of the states of qel.scheduled_jobs (scheduled,
// retryable), so that the other table is not searched for nothing.
enum class CanonicalTables { Hot, Both };

// One statement that moves every canonical job matching `where` (a
// condition over the job columns, tested in each table) to a row of
// qel.jobs_hot with `values` in place of its old ones, and returns the
// changed jobs with the columns of qel.jobs. Every new state must belong to
// qel.jobs_hot (any state but scheduled and retryable).
std::string change_canonical_jobs(std::string_view where, std::span<const ColumnValue> values,
                                  CanonicalTables tables);

// The ids among `ids` that the canonical tables hold, in one statement.
ModelResult<std::set<std::int64_t>> canonical_ids(db::Executor& db, const std::vector<std::int64_t>& ids);

}  // namespace qel::admin
