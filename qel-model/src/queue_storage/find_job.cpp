// Finding a job: every trace the job left in the substrate becomes a
// candidate job row, and the one of the current attempt is chosen.
#include <fmt/format.h>

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "dlq/dlq_row.h"
#include "queue_storage/queue_storage.h"

namespace qel::queue_storage {
namespace {

int state_rank(JobState state) {
  switch (state) {
    case JobState::Running:
    case JobState::WaitingExternal:
      return 4;
    case JobState::Scheduled:
    case JobState::Retryable:
      return 3;
    case JobState::Available:
      return 2;
    default:
      return 1;
  }
}

Timestamp activity_time(const JobRow& job) {
  for (const auto* t : {&job.finalized_at, &job.heartbeat_at, &job.deadline_at, &job.attempted_at}) {
    if (*t) return **t;
  }
  return job.run_at;
}

// Greater key wins; on a full tie the later candidate does.
bool at_least(const JobRow& later, const JobRow& best) {
  if (later.run_lease != best.run_lease) return later.run_lease > best.run_lease;
  const Timestamp a = activity_time(later), b = activity_time(best);
  if (a != b) return a > b;
  return state_rank(later.state) >= state_rank(best.state);
}

// The places a job can be, in the order in which their rows become
// candidates.
enum Source : std::int32_t {
  kReady = 1,
  kDeferred,
  kLease,
  kRowClaim,
  kBatchClaim,
  kTerminal,
  kDeadLetter,
};

// Every source is padded to these columns, so that one statement returns
// the rows of all of them; each record reads the ones it has by name.
constexpr std::pair<std::string_view, std::string_view> kCandidateColumns[] = {
    {"ready_slot", "int"},
    {"ready_generation", "bigint"},
    {"job_id", "bigint"},
    {"kind", "text"},
    {"queue", "text"},
    {"args", "jsonb"},
    {"state", "qel.job_state"},
    {"priority", "smallint"},
    {"attempt", "smallint"},
    {"run_lease", "bigint"},
    {"max_attempts", "smallint"},
    {"lane_seq", "bigint"},
    {"enqueue_shard", "smallint"},
    {"run_at", "timestamptz"},
    {"heartbeat_at", "timestamptz"},
    {"deadline_at", "timestamptz"},
    {"attempted_at", "timestamptz"},
    {"finalized_at", "timestamptz"},
    {"created_at", "timestamptz"},
    {"unique_key", "bytea"},
    {"unique_states", "text"},
    {"callback_id", "uuid"},
    {"callback_timeout_at", "timestamptz"},
    {"callback_filter", "text"},
    {"callback_on_complete", "text"},
    {"callback_on_fail", "text"},
    {"callback_transform", "text"},
    {"payload", "jsonb"},
    {"progress", "jsonb"},
    {"callback_result", "jsonb"},
    {"dlq_reason", "text"},
    {"dlq_at", "timestamptz"},
    {"original_run_lease", "bigint"},
    // The order of the rows within one source, each compared descending.
    {"order_lease", "bigint"},
    {"order_at", "timestamptz"},
    {"order_run_at", "timestamptz"},
};

using Columns = std::vector<std::pair<std::string_view, std::string>>;

// Columns read under their own name from `alias`.
Columns same_named(std::string_view alias, std::initializer_list<std::string_view> names) {
  Columns columns;
  for (std::string_view name : names) columns.emplace_back(name, fmt::format("{}.{}", alias, name));
  return columns;
}

Columns joined(Columns a, const Columns& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// One source as a branch of the statement. Every expression is cast to its
// column's type, so that no branch changes the type the rows are read as.
std::string candidate_branch(Source source, const Columns& columns, std::string_view from) {
  std::string sql = fmt::format("SELECT {}::int AS source", static_cast<std::int32_t>(source));
  for (const auto& [name, type] : kCandidateColumns) {
    std::string expression = "NULL";
    for (const auto& [given, value] : columns) {
      if (given == name) expression = fmt::format("({})", value);
    }
    sql += fmt::format(", {}::{} AS {}", expression, type, name);
  }
  return sql + " FROM " + std::string(from);
}

}  // namespace

std::string QueueStorage::find_job_statement() const {
  // Each partitioned table is read once, narrowed to the job, and the
  // sources join those few rows: a lookup then opens every partition once
  // instead of once per source that refers to it.
  const std::string narrowed = fmt::format(
      "WITH ready_rows AS MATERIALIZED (SELECT * FROM {ready} WHERE job_id = $1), "
      "lease_rows AS MATERIALIZED (SELECT * FROM {leases} WHERE job_id = $1), "
      "done_rows AS MATERIALIZED (SELECT * FROM {done} WHERE job_id = $1), "
      "closure_rows AS MATERIALIZED (SELECT * FROM {closures} WHERE job_id = $1) ",
      fmt::arg("ready", qualified("ready_entries")), fmt::arg("leases", qualified("leases")),
      fmt::arg("done", qualified("done_entries")), fmt::arg("closures", qualified("lease_claim_closures")));
  auto attempt_join = [&](std::string_view src) {
    return fmt::format("LEFT JOIN {} AS attempt ON attempt.job_id = {}.job_id AND attempt.run_lease = {}.run_lease ",
                       qualified("attempt_state"), src, src);
  };
  // What a job under an attempt (a lease or an open claim) takes from its
  // ready row and its attempt state.
  const Columns from_ready_and_attempt = joined(
      joined(same_named("ready", {"kind", "queue", "args", "run_at", "created_at", "unique_key", "unique_states"}),
             same_named("attempt", {"callback_filter", "callback_on_complete", "callback_on_fail",
                                    "callback_transform", "progress", "callback_result"})),
      {{"payload", "COALESCE(ready.payload, '{}'::jsonb)"}});
  // An open claim: running since it was claimed, no callback yet.
  const Columns claim_state = {{"state", "'running'::qel.job_state"}, {"heartbeat_at", "attempt.heartbeat_at"}};

  std::vector<std::string> branches;
  branches.push_back(candidate_branch(
      kReady,
      joined(same_named("ready", {"job_id", "kind", "queue", "args", "priority", "attempt", "run_lease",
                                  "max_attempts", "run_at", "attempted_at", "created_at", "unique_key",
                                  "unique_states"}),
             {{"payload", "COALESCE(ready.payload, '{}'::jsonb)"},
              {"order_lease", "ready.run_lease"},
              {"order_at", "ready.attempted_at"},
              {"order_run_at", "ready.run_at"}}),
      "ready_rows AS ready WHERE ready.job_id = $1"));
  branches.push_back(candidate_branch(
      kDeferred,
      joined(same_named("deferred", {"job_id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease",
                                     "max_attempts", "run_at", "attempted_at", "finalized_at", "created_at",
                                     "unique_key", "unique_states"}),
             {{"payload", "COALESCE(deferred.payload, '{}'::jsonb)"}}),
      fmt::format("{} AS deferred WHERE deferred.job_id = $1", qualified("deferred_jobs"))));
  // A lease keeps its lane's priority only in direct mode; the ready row is
  // found by address and job, never by priority.
  branches.push_back(candidate_branch(
      kLease,
      joined(joined(same_named("lease", {"ready_slot", "ready_generation", "job_id", "state", "priority", "attempt",
                                         "run_lease", "max_attempts", "lane_seq", "deadline_at", "attempted_at",
                                         "callback_id", "callback_timeout_at"}),
                    {{"heartbeat_at", "COALESCE(attempt.heartbeat_at, lease.heartbeat_at)"},
                     {"order_lease", "lease.run_lease"}}),
             from_ready_and_attempt),
      fmt::format("lease_rows AS lease JOIN ready_rows AS ready ON ready.ready_slot = lease.ready_slot AND "
                  "ready.ready_generation = lease.ready_generation AND ready.queue = lease.queue "
                  "AND ready.enqueue_shard = lease.enqueue_shard AND ready.lane_seq = lease.lane_seq "
                  "AND ready.job_id = lease.job_id {}WHERE lease.job_id = $1",
                  attempt_join("lease"))));
  branches.push_back(candidate_branch(
      kRowClaim,
      joined(joined(joined(same_named("claims", {"ready_slot", "ready_generation", "job_id", "priority", "attempt",
                                                 "run_lease", "max_attempts", "lane_seq", "deadline_at"}),
                           {{"attempted_at", "claims.claimed_at"}, {"order_lease", "claims.run_lease"}}),
                    claim_state),
             from_ready_and_attempt),
      fmt::format("{claims_table} AS claims JOIN ready_rows AS ready ON ready.ready_slot = claims.ready_slot AND "
                  "ready.ready_generation = claims.ready_generation AND ready.queue = claims.queue AND "
                  "ready.enqueue_shard = claims.enqueue_shard AND ready.lane_seq = claims.lane_seq AND "
                  "ready.job_id = claims.job_id {attempt}WHERE claims.job_id = $1 AND NOT {closed} AND NOT EXISTS "
                  "(SELECT 1 FROM lease_rows AS lease WHERE lease.job_id = claims.job_id AND lease.run_lease = "
                  "claims.run_lease)",
                  fmt::arg("claims_table", qualified("lease_claims")), fmt::arg("attempt", attempt_join("claims")),
                  fmt::arg("closed", claim_closed_predicate("claims", "closure_rows", "done_rows")))));
  std::string batch_from = fmt::format(
      "{batches} AS claim_batches "
      "CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids, "
      "claim_batches.lane_seqs, claim_batches.attempts, claim_batches.max_attempts) "
      "AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts) "
      "JOIN ready_rows AS ready ON ready.ready_slot = claim_batches.ready_slot AND ready.ready_generation = "
      "claim_batches.ready_generation AND ready.queue = claim_batches.queue AND ready.enqueue_shard = "
      "claim_batches.enqueue_shard AND ready.lane_seq = items.lane_seq AND ready.job_id = items.job_id "
      "{attempt}WHERE items.job_id = $1 "
      "AND NOT EXISTS (SELECT 1 FROM closure_rows AS closures WHERE closures.claim_slot = claim_batches.claim_slot "
      "AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease) "
      "AND NOT EXISTS (SELECT 1 FROM {closure_batches} AS closure_batches WHERE closure_batches.claim_slot = "
      "claim_batches.claim_slot AND closure_batches.receipt_ranges @> items.receipt_id)",
      fmt::arg("batches", qualified("lease_claim_batches")), fmt::arg("attempt", attempt_join("items")),
      fmt::arg("closure_batches", qualified("lease_claim_closure_batches")));
  for (const std::string& rows :
       {std::string("lease_rows"), std::string("done_rows"), qualified("deferred_jobs"), qualified("dlq_entries")}) {
    batch_from += fmt::format(
        " AND NOT EXISTS (SELECT 1 FROM {} AS other WHERE other.job_id = items.job_id AND other.run_lease = "
        "items.run_lease)",
        rows);
  }
  branches.push_back(candidate_branch(
      kBatchClaim,
      joined(joined(joined(joined(same_named("claim_batches", {"ready_slot", "ready_generation", "priority",
                                                               "deadline_at"}),
                                  same_named("items", {"job_id", "attempt", "run_lease", "max_attempts", "lane_seq"})),
                           {{"attempted_at", "claim_batches.claimed_at"}, {"order_lease", "items.run_lease"}}),
                    claim_state),
             from_ready_and_attempt),
      batch_from));
  branches.push_back(candidate_branch(
      kTerminal,
      joined(same_named("done", {"ready_slot", "ready_generation", "job_id", "kind", "queue", "args", "state",
                                 "priority", "attempt", "run_lease", "max_attempts", "lane_seq", "enqueue_shard",
                                 "run_at", "attempted_at", "finalized_at", "created_at", "unique_key",
                                 "unique_states", "payload"}),
             {{"order_lease", "done.run_lease"}, {"order_at", "done.finalized_at"}}),
      fmt::format("({}) AS done WHERE done.job_id = $1", terminal_jobs_of("done_rows", "ready_rows"))));
  branches.push_back(candidate_branch(
      kDeadLetter,
      joined(same_named("dlq", {"job_id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease",
                                "max_attempts", "run_at", "attempted_at", "finalized_at", "created_at", "unique_key",
                                "unique_states", "dlq_reason", "dlq_at", "original_run_lease"}),
             {{"payload", "COALESCE(dlq.payload, '{}'::jsonb)"}, {"order_at", "dlq.dlq_at"}}),
      fmt::format("{} AS dlq WHERE dlq.job_id = $1", qualified("dlq_entries"))));

  std::string sql = narrowed;
  for (std::size_t i = 0; i < branches.size(); ++i) sql += (i ? " UNION ALL " : "") + branches[i];
  return sql + " ORDER BY source, order_lease DESC NULLS LAST, order_at DESC NULLS LAST, order_run_at DESC NULLS LAST";
}

ModelResult<std::optional<JobRow>> QueueStorage::find_job(db::Executor& db, std::int64_t job_id) const {
  // One round trip for every source, planned once per session.
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(find_job_sql_, db::Params().add(job_id)));
  // A row read as Record and converted.
  auto candidate = [](const db::Row& row, auto read, auto convert) -> ModelResult<JobRow> {
    QEL_TRY_DB_ASSIGN(auto record, read(row));
    return convert(std::move(record));
  };
  std::optional<JobRow> best;
  for (int i = 0; i < result.rows(); ++i) {
    const db::Row row = result.row(i);
    QEL_TRY_DB_ASSIGN(const auto source, row.get<std::int32_t>("source"));
    ModelResult<JobRow> job = [&]() -> ModelResult<JobRow> {
      switch (source) {
        case kReady:
          return candidate(row, JobFields::from_row, ready_row_into_job);
        case kDeferred:
          return candidate(row, DeferredEntry::from_row, deferred_row_into_job);
        case kLease:
        case kRowClaim:
        case kBatchClaim:
          return candidate(row, LeasedJobRow::from_row, merge_callback_result);
        case kTerminal:
          return candidate(row, DoneEntry::from_row, lease_row_into_job);
        case kDeadLetter:
          return candidate(row, dlq::DlqRow::from_row, dlq_row_into_job);
        default:
          throw std::logic_error("job candidate of an unknown source");
      }
    }();
    if (!job) return Err{std::move(job).error()};
    if (!best || at_least(*job, *best)) best = std::move(job).value();
  }
  return best;
}

}  // namespace qel::queue_storage
