/*
 * Gathers the transition's status, the canonical backlog, the readiness of the prepared schema and
 * the registered runtimes, and derives from them what blocks each of the two next transition
 * steps. Each blocker list is filled from the same gathered values, and a step's flag is true
 * exactly when its list is empty. The report is a plain value: once built it needs no database,
 * and the JSON writers only read it. The pool overload borrows a session and hands it to the
 * executor overload, which does all the work.
 */
#include "storage/status_report.h"

#include <fmt/format.h>

#include "admin/job_rollups.h"
#include "admin/runtime_instance.h"
#include "pooled_session.h"
#include "util/debug_string.h"

namespace qel::storage {
namespace {

// The same count as qel.canonical_live_backlog(), kept here so that the
// report does not depend on the function's presence or shape.
constexpr const char* kBacklogSql =
    "SELECT COALESCE((SELECT count(*) FROM qel.jobs_hot WHERE state NOT IN ('completed', 'failed', 'cancelled')), 0)"
    " + COALESCE((SELECT count(*) FROM qel.scheduled_jobs), 0)";

// A substrate installed by an older release lacks receipts, claim batches or
// ready segments and counts as not ready until it is refreshed.
constexpr const char* kSchemaReadySql = R"SQL(
SELECT (SELECT bool_and(to_regclass(format('%I.%I', $1::text, rel)) IS NOT NULL)
          FROM unnest(ARRAY[
              'job_id_seq', 'lease_claim_receipt_id_seq', 'lease_claim_batch_id_seq',
              'queue_ring_state', 'ready_entries', 'ready_claim_attempt_batches', 'ready_tombstones',
              'ready_segments', 'done_entries', 'receipt_completion_batches', 'receipt_completion_tombstones',
              'queue_terminal_count_deltas', 'leases', 'deferred_jobs', 'lease_claims', 'lease_claim_batches',
              'lease_claim_closures', 'lease_claim_closure_batches']) AS rel)
   AND EXISTS (SELECT 1 FROM information_schema.columns
                WHERE table_schema = $1 AND table_name = 'lease_claim_closure_batches'
                  AND column_name = 'receipt_ranges')
   AND (SELECT count(*) FROM information_schema.columns
         WHERE table_schema = $1 AND table_name = 'queue_claim_heads'
           AND column_name IN ('ready_segment_slot', 'ready_segment_generation', 'ready_segment_next_lane_seq')) = 3
   AND EXISTS (SELECT 1 FROM pg_proc AS p JOIN pg_namespace AS n ON n.oid = p.pronamespace
                WHERE n.nspname = $1
                  AND p.oid = to_regprocedure(format('%I.%I(text,bigint,double precision,double precision)',
                                                     $1::text, 'claim_ready_runtime'))
                  AND position('receipt_id' IN pg_get_function_result(p.oid)) > 0
                  AND position('claim_batch_id' IN pg_get_function_result(p.oid)) > 0
                  AND position('claim_batch_index' IN pg_get_function_result(p.oid)) > 0)
)SQL";

constexpr std::string_view kQueueStorage = "queue_storage";

// Shows a missing engine as None and a present one quoted inside Some(...), so an absent value
// cannot be mistaken for an engine of that name. Both blocker lists use this one text.
std::string prepared_engine_blocker(const std::optional<std::string>& engine) {
  return fmt::format("prepared_engine is {} (expected Some(\"queue_storage\"))",
                     engine ? "Some(" + debug_quote(*engine) + ")" : std::string("None"));
}

}  // namespace

// The schema name is bound once as $1 and serves both as a text value in the catalog lookups and,
// through format's %I, as a quoted identifier. A NULL answer counts as not ready; a failed query
// is an error, not a false.
ModelResult<bool> queue_storage_schema_ready(db::Executor& db, const std::string& schema) {
  QEL_TRY_DB_ASSIGN(auto ready, db.query_scalar<std::optional<bool>>(kSchemaReadySql, db::Params().add(schema)));
  return ready.value_or(false);
}

// Runs the reads first, then fills both blocker lists, and moves the status fields into the report
// last. A blocker is a finding and not an error: the call succeeds however many there are.
ModelResult<StorageStatusReport> status_report(db::Executor& db) {
  QEL_TRY_ASSIGN(auto status, storage::status(db));
  // The rollups give the same count, as of the statement's snapshot,
  // without reading every waiting job; the finalize gate itself still
  // counts the tables.
  QEL_TRY_ASSIGN(const bool rollups, admin::job_rollups_installed(db));
  // Either query yields one number. The fallback adds unfinished hot jobs to all scheduled ones,
  // so 3 running and 2 scheduled jobs give a backlog of 5.
  QEL_TRY_DB_ASSIGN(const std::int64_t backlog,
                    db.query_scalar<std::int64_t>(rollups ? admin::rolled_up_backlog() : kBacklogSql));

  StorageStatusReport r;
  r.prepared_queue_storage_schema = status.prepared_queue_storage_schema();
  // Without a prepared schema there is nothing to probe, and prepared_schema_ready keeps its
  // default of false.
  if (r.prepared_queue_storage_schema) {
    QEL_TRY_ASSIGN(r.prepared_schema_ready, queue_storage_schema_ready(db, *r.prepared_queue_storage_schema));
  }
  QEL_TRY_ASSIGN(auto runtimes, admin::list_runtime_instances(db));

  std::uint64_t queue_storage_targets = 0;
  for (const auto& runtime : runtimes) {
    // A stale instance counts neither as a capability nor as a target, so a runtime that has gone
    // away does not block the transition, and does not satisfy the need for a target either.
    if (runtime.stale) continue;
    ++r.live_runtime_capability_counts[std::string(admin::as_str(runtime.storage_capability))];
    // Role and capability must both match: a runtime given the target role that reports another
    // capability is counted above, but not as a target.
    if (runtime.transition_role == admin::TransitionRole::QueueStorageTarget &&
        runtime.storage_capability == admin::StorageCapability::QueueStorage) {
      ++queue_storage_targets;
    }
  }
  // Looked up with find, since operator[] would insert a zero entry for canonical and the report
  // would then list a capability that no live runtime has.
  auto canonical = r.live_runtime_capability_counts.find("canonical");
  const std::uint64_t canonical_live = canonical == r.live_runtime_capability_counts.end() ? 0 : canonical->second;
  // An empty optional compares unequal to the name, so no prepared engine counts as unsupported.
  const bool engine_supported = status.prepared_engine == kQueueStorage;

  // A reference into the report, so each push lands in it directly. The tests are independent and
  // do not stop at the first hit, which lets an operator see every blocker at once.
  auto& enter = r.enter_mixed_transition_blockers;
  if (status.state != "prepared") enter.push_back(fmt::format("state is '{}' (expected 'prepared')", status.state));
  if (!engine_supported) enter.push_back(prepared_engine_blocker(status.prepared_engine));
  // Only a schema that is named and failed the probe is reported here. When none is named this
  // list says nothing about the schema, although prepared_schema_ready is false.
  if (r.prepared_queue_storage_schema && !r.prepared_schema_ready) {
    enter.emplace_back("prepared queue-storage schema is missing required tables");
  }
  if (canonical_live > 0) enter.push_back(fmt::format("{} canonical-only runtime(s) are still live", canonical_live));
  // Needs at least one target: two live runtimes, neither with both the role and the capability,
  // still leave this blocker.
  if (queue_storage_targets == 0) {
    enter.emplace_back(
        "no live runtimes with transition_role=queue_storage_target are reporting; auto-role runtimes downgrade to "
        "drain-only after the routing flip");
  }

  // Finalizing requires a different state from entering, so at most one of the two flags can be
  // true in a report. The backlog counts only here: waiting canonical jobs do not hinder entering
  // the mixed transition, but must be gone before it ends.
  auto& finalize = r.finalize_blockers;
  if (status.state != "mixed_transition") {
    finalize.push_back(fmt::format("state is '{}' (expected 'mixed_transition')", status.state));
  }
  if (!engine_supported) finalize.push_back(prepared_engine_blocker(status.prepared_engine));
  if (backlog > 0) finalize.push_back(fmt::format("canonical live backlog is {}", backlog));
  if (canonical_live > 0) finalize.push_back(fmt::format("{} canonical-only runtime(s) are still live", canonical_live));

  r.can_enter_mixed_transition = enter.empty();
  r.can_finalize = finalize.empty();
  r.canonical_live_backlog = backlog;
  // The moves come after the last use of these fields. Moved any earlier, state and
  // prepared_engine would be tested and quoted in the blockers after their contents had been
  // taken.
  r.current_engine = std::move(status.current_engine);
  r.active_engine = std::move(status.active_engine);
  r.prepared_engine = std::move(status.prepared_engine);
  r.state = std::move(status.state);
  r.transition_epoch = status.transition_epoch;
  r.details = std::move(status.details);
  r.entered_at = status.entered_at;
  r.updated_at = status.updated_at;
  r.finalized_at = status.finalized_at;
  return r;
}

// No live runtimes give an empty object, not null.
Json StorageStatusReport::serialize_capability_counts() const {
  Json out = Json::object();
  for (const auto& [name, count] : live_runtime_capability_counts) out[name] = count;
  return out;
}

// An absent history is written as an empty array here; to_json tells the two cases apart by
// calling this only when history is present.
Json StorageStatusReport::serialize_history() const {
  Json out = Json::array();
  for (const auto& point : history.value_or(std::vector<StorageHistoryPoint>{})) {
    Json p = Json::object();
    p["at"] = format_rfc3339(point.at);
    p["canonical_live_backlog"] = point.canonical_live_backlog;
    out.push_back(std::move(p));
  }
  return out;
}

Json StorageStatusReport::to_json() const {
  Json out = Json::object();
  out["current_engine"] = current_engine;
  out["active_engine"] = active_engine;
  out["prepared_engine"] = optional_json(prepared_engine);
  out["state"] = state;
  out["transition_epoch"] = transition_epoch;
  out["details"] = embed(details);
  out["entered_at"] = format_rfc3339(entered_at);
  out["updated_at"] = format_rfc3339(updated_at);
  // The key stays in the output with a null until the transition has been finalized, so readers
  // can rely on its presence.
  out["finalized_at"] = finalized_at ? Json(format_rfc3339(*finalized_at)) : Json(nullptr);
  out["canonical_live_backlog"] = canonical_live_backlog;
  out["prepared_queue_storage_schema"] = optional_json(prepared_queue_storage_schema);
  out["prepared_schema_ready"] = prepared_schema_ready;
  out["live_runtime_capability_counts"] = serialize_capability_counts();
  out["can_enter_mixed_transition"] = can_enter_mixed_transition;
  out["enter_mixed_transition_blockers"] = enter_mixed_transition_blockers;
  out["can_finalize"] = can_finalize;
  out["finalize_blockers"] = finalize_blockers;
  // Unlike the optional members above, an absent history leaves its key out altogether.
  if (history) out["history"] = serialize_history();
  return out;
}

std::string StorageStatusReport::serialize_pretty() const { return dump_pretty(to_json()); }

ModelResult<StorageStatusReport> status_report(db::Pool& pool) {
  // The lambda's parameter is an Executor, which makes the inner call pick the executor overload
  // and not this one again.
  return on_pooled_session(pool, [](db::Executor& db) { return status_report(db); });
}

}  // namespace qel::storage
