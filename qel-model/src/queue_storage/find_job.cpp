// Finding a job: every trace the job left in the substrate becomes a
// candidate job row, and the one of the current attempt is chosen.
#include <fmt/format.h>

#include <initializer_list>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include "queue_storage/dlq_row.h"
#include "queue_storage/internal/queue_storage.h"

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
// `source` is the source's number, or an expression that gives it per row.
std::string candidate_branch(std::string_view source, const Columns& columns, std::string_view from) {
  std::string sql = fmt::format("SELECT ({})::int AS source", source);
  for (const auto& [name, type] : kCandidateColumns) {
    std::string expression = "NULL";
    for (const auto& [given, value] : columns) {
      if (given == name) expression = fmt::format("({})", value);
    }
    sql += fmt::format(", {}::{} AS {}", expression, type, name);
  }
  return sql + " FROM " + std::string(from);
}

std::string source_number(Source source) { return std::to_string(static_cast<std::int32_t>(source)); }

// One candidate row as the job row its source describes.
ModelResult<JobRow> candidate_of(const db::Row& row, std::int32_t source) {
  auto read_as = [&](auto read, auto convert) -> ModelResult<JobRow> {
    QEL_TRY_DB_ASSIGN(auto record, read(row));
    return convert(std::move(record));
  };
  switch (source) {
    case kReady:
      return read_as(JobFields::from_row, QueueStorage::ready_row_into_job);
    case kDeferred:
      return read_as(DeferredEntry::from_row, QueueStorage::deferred_row_into_job);
    case kLease:
    case kRowClaim:
    case kBatchClaim:
      return read_as(LeasedJobRow::from_row, QueueStorage::merge_callback_result);
    case kTerminal:
      return read_as(DoneEntry::from_row, QueueStorage::lease_row_into_job);
    case kDeadLetter:
      return read_as(dlq::DlqRow::from_row, QueueStorage::dlq_row_into_job);
    default:
      throw std::logic_error("job candidate of an unknown source");
  }
}

// The job rows of a find statement's result: for each run of rows of one
// job, the candidate chosen among them.
ModelResult<std::vector<JobRow>> chosen_jobs(const db::QueryResult& result) {
  std::vector<JobRow> jobs;
  std::optional<JobRow> best;
  for (int i = 0; i < result.rows(); ++i) {
    const db::Row row = result.row(i);
    QEL_TRY_DB_ASSIGN(const auto source, row.get<std::int32_t>("source"));
    QEL_TRY_ASSIGN(auto job, candidate_of(row, source));
    if (best && best->id != job.id) {
      jobs.push_back(std::move(*best));
      best.reset();
    }
    if (!best || at_least(job, *best)) best = std::move(job);
  }
  if (best) jobs.push_back(std::move(*best));
  return jobs;
}

}  // namespace

std::string QueueStorage::find_job_statement(const CurrentAttemptRule& rule, bool many) const {
  // The job, or each of the jobs of the array.
  const std::string_view is_job = many ? "= ANY($1)" : "= $1";
  // Each table is read once, narrowed to the job, and the sources join those
  // few rows: a lookup then opens every partition once instead of once per
  // source that refers to it. The compact claim and completion batches hold
  // no job id of their own; they are reached from the job's ready rows by
  // lane position, through their lane-span indexes, so that a lookup reads
  // only the batches that may hold the job. A batch item is the job's only
  // when its lane position and job id are those of a ready row of the job,
  // which is what the joins below then check item by item.
  auto by_job = [&](std::string_view name, std::string_view table) {
    return fmt::format("{} AS MATERIALIZED (SELECT * FROM {} WHERE job_id {})", name, qualified(table), is_job);
  };
  // The batches of `table` whose lane span holds a ready row of the job.
  // The lanes are compared with IS NOT DISTINCT FROM (the columns are never
  // NULL), so that no plan prefers a scan of every batch of a slot by an
  // index on the lanes to the lane-span probe.
  auto at_ready_rows = [&](std::string_view table, std::string_view b) {
    return fmt::format(
        "{0} AS {1} JOIN ready_rows AS ready ON qel.queue_storage_lane_span({1}.ready_slot, {1}.ready_generation, "
        "{1}.queue, {1}.enqueue_shard, {1}.lane_seqs) @> ready.lane_position AND {1}.ready_slot IS NOT DISTINCT "
        "FROM ready.ready_slot AND {1}.ready_generation IS NOT DISTINCT FROM ready.ready_generation AND {1}.queue "
        "IS NOT DISTINCT FROM ready.queue AND {1}.enqueue_shard IS NOT DISTINCT FROM ready.enqueue_shard",
        qualified(table), b);
  };
  // The ready row of the job at the lane position `of` names, found by
  // address and job, never by priority: a lease keeps its lane's priority
  // only in direct mode, and a claim carries the priority it aged the job to.
  auto ready_at = [](std::string_view of) {
    return fmt::format(
        "ready.ready_slot = {0}.ready_slot AND ready.ready_generation = {0}.ready_generation AND ready.queue = "
        "{0}.queue AND ready.enqueue_shard = {0}.enqueue_shard AND ready.lane_seq = {0}.lane_seq AND "
        "ready.job_id = {0}.job_id",
        of);
  };
  const std::string narrowed = fmt::format(
      "WITH ready_rows AS MATERIALIZED (SELECT ready.*, qel.queue_storage_lane_position(ready.ready_slot, "
      "ready.ready_generation, ready.queue, ready.enqueue_shard, ready.lane_seq) AS lane_position FROM {ready} AS "
      "ready WHERE ready.job_id {is_job}), {leases}, {claims}, {done}, {deferred}, {dlq}, {closures}, {attempts}, "
      // Attempts under an open receipt alone: row claims, and the items of
      // compact claim batches, with what the job row takes from the ready
      // row. An open claim is running since it was claimed, with no
      // callback yet.
      "claim_rows AS MATERIALIZED ("
      "SELECT {row_claim}::int AS source, claims.ready_slot, claims.ready_generation, claims.job_id, "
      "claims.priority, claims.attempt, claims.run_lease, claims.max_attempts, claims.lane_seq, claims.deadline_at, "
      "claims.claimed_at, ready.kind, ready.queue, ready.args, ready.run_at, ready.created_at, ready.unique_key, "
      "ready.unique_states, ready.payload "
      "FROM row_claims AS claims JOIN ready_rows AS ready ON {ready_lanes} WHERE {row_claim_current} "
      "UNION ALL "
      "SELECT {batch_claim}, claim_batches.ready_slot, claim_batches.ready_generation, items.job_id, "
      "claim_batches.priority, items.attempt, items.run_lease, items.max_attempts, items.lane_seq, "
      "claim_batches.deadline_at, claim_batches.claimed_at, ready.kind, ready.queue, ready.args, ready.run_at, "
      "ready.created_at, ready.unique_key, ready.unique_states, ready.payload "
      "FROM {claim_batches} CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, "
      "claim_batches.receipt_ids, claim_batches.lane_seqs, claim_batches.attempts, claim_batches.max_attempts) "
      "AS items(job_id, run_lease, receipt_id, lane_seq, attempt, max_attempts) "
      "WHERE items.lane_seq = ready.lane_seq AND items.job_id = ready.job_id AND {batch_item_current}), "
      // Each completion batch once, however many ready rows of the job it
      // covers.
      "completion_batches AS MATERIALIZED (SELECT DISTINCT ON (b.ready_slot, b.batch_id) b.* FROM {completions}) ",
      fmt::arg("ready", qualified("ready_entries")), fmt::arg("is_job", is_job),
      fmt::arg("leases", by_job("lease_rows", "leases")),
      fmt::arg("claims", by_job("row_claims", "lease_claims")), fmt::arg("done", by_job("done_rows", "done_entries")),
      fmt::arg("deferred", by_job("deferred_rows", "deferred_jobs")),
      fmt::arg("dlq", by_job("dlq_rows", "dlq_entries")),
      fmt::arg("closures", by_job("closure_rows", "lease_claim_closures")),
      fmt::arg("attempts", by_job("attempt_rows", "attempt_state")), fmt::arg("row_claim", source_number(kRowClaim)),
      fmt::arg("batch_claim", source_number(kBatchClaim)), fmt::arg("ready_lanes", ready_at("claims")),
      fmt::arg("row_claim_current", rule.row_claim_current_narrowed),
      fmt::arg("batch_item_current", rule.batch_item_current_narrowed),
      fmt::arg("claim_batches", at_ready_rows("lease_claim_batches", "claim_batches")),
      fmt::arg("completions", at_ready_rows("receipt_completion_batches", "b")));
  auto attempt_join = [](std::string_view src) {
    return fmt::format(
        "LEFT JOIN attempt_rows AS attempt ON attempt.job_id = {0}.job_id AND attempt.run_lease = {0}.run_lease ", src);
  };
  // What a job under an attempt (a lease or an open claim) takes from its
  // ready row (read from `ready`) and its attempt state.
  auto from_ready_and_attempt = [](std::string_view ready) {
    return joined(
        joined(same_named(ready, {"kind", "queue", "args", "run_at", "created_at", "unique_key", "unique_states"}),
               same_named("attempt", {"callback_filter", "callback_on_complete", "callback_on_fail",
                                      "callback_transform", "progress", "callback_result"})),
        {{"payload", fmt::format("COALESCE({}.payload, '{{}}'::jsonb)", ready)}});
  };

  std::vector<std::string> branches;
  branches.push_back(candidate_branch(
      source_number(kReady),
      joined(same_named("ready", {"job_id", "kind", "queue", "args", "priority", "attempt", "run_lease",
                                  "max_attempts", "run_at", "attempted_at", "created_at", "unique_key",
                                  "unique_states"}),
             {{"payload", "COALESCE(ready.payload, '{}'::jsonb)"},
              {"order_lease", "ready.run_lease"},
              {"order_at", "ready.attempted_at"},
              {"order_run_at", "ready.run_at"}}),
      // A tombstoned row was cancelled where it waited: its terminal row
      // stands for it, whatever the row's own times.
      "ready_rows AS ready WHERE " + rule.ready_not_cancelled));
  branches.push_back(candidate_branch(
      source_number(kDeferred),
      joined(same_named("deferred", {"job_id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease",
                                     "max_attempts", "run_at", "attempted_at", "finalized_at", "created_at",
                                     "unique_key", "unique_states"}),
             {{"payload", "COALESCE(deferred.payload, '{}'::jsonb)"}}),
      "deferred_rows AS deferred"));
  branches.push_back(candidate_branch(
      source_number(kLease),
      joined(joined(same_named("lease", {"ready_slot", "ready_generation", "job_id", "state", "priority", "attempt",
                                         "run_lease", "max_attempts", "lane_seq", "deadline_at", "attempted_at",
                                         "callback_id", "callback_timeout_at"}),
                    {{"heartbeat_at", "COALESCE(attempt.heartbeat_at, lease.heartbeat_at)"},
                     {"order_lease", "lease.run_lease"}}),
             from_ready_and_attempt("ready")),
      fmt::format("lease_rows AS lease JOIN ready_rows AS ready ON {} {}", ready_at("lease"), attempt_join("lease"))));
  const std::string open_claims = "claim_rows AS claims " + attempt_join("claims");
  branches.push_back(candidate_branch(
      "claims.source",
      joined(joined(same_named("claims", {"ready_slot", "ready_generation", "job_id", "priority", "attempt",
                                          "run_lease", "max_attempts", "lane_seq", "deadline_at"}),
                    {{"attempted_at", "claims.claimed_at"},
                     {"order_lease", "claims.run_lease"},
                     {"state", "'running'::qel.job_state"},
                     {"heartbeat_at", "attempt.heartbeat_at"}}),
             from_ready_and_attempt("claims")),
      open_claims));
  branches.push_back(candidate_branch(
      source_number(kTerminal),
      joined(same_named("done", {"ready_slot", "ready_generation", "job_id", "kind", "queue", "args", "state",
                                 "priority", "attempt", "run_lease", "max_attempts", "lane_seq", "enqueue_shard",
                                 "run_at", "attempted_at", "finalized_at", "created_at", "unique_key",
                                 "unique_states", "payload"}),
             {{"order_lease", "done.run_lease"}, {"order_at", "done.finalized_at"}}),
      fmt::format("({}) AS done WHERE done.job_id {}",
                  terminal_jobs_of("done_rows", "ready_rows", "completion_batches"), is_job)));
  branches.push_back(candidate_branch(
      source_number(kDeadLetter),
      joined(same_named("dlq", {"job_id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease",
                                "max_attempts", "run_at", "attempted_at", "finalized_at", "created_at", "unique_key",
                                "unique_states", "dlq_reason", "dlq_at", "original_run_lease"}),
             {{"payload", "COALESCE(dlq.payload, '{}'::jsonb)"}, {"order_at", "dlq.dlq_at"}}),
      "dlq_rows AS dlq"));

  std::string sql = narrowed;
  for (std::size_t i = 0; i < branches.size(); ++i) sql += (i ? " UNION ALL " : "") + branches[i];
  // Many jobs' rows come job by job, each job's in the order of one.
  return sql + fmt::format(" ORDER BY {}source, order_lease DESC NULLS LAST, order_at DESC NULLS LAST, "
                           "order_run_at DESC NULLS LAST",
                           many ? "job_id, " : "");
}

ModelResult<std::optional<JobRow>> QueueStorage::find_job(db::Executor& db, std::int64_t job_id) const {
  // One round trip for every source, planned once per session.
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql_->find_job, db::Params().add(job_id)));
  return found_job(result);
}

ModelResult<std::optional<JobRow>> QueueStorage::found_job(const db::QueryResult& result) {
  QEL_TRY_ASSIGN(auto jobs, chosen_jobs(result));
  if (jobs.empty()) return std::optional<JobRow>{};
  return std::optional(std::move(jobs.front()));
}

ModelResult<std::vector<JobRow>> QueueStorage::find_jobs(db::Executor& db,
                                                         const std::vector<std::int64_t>& job_ids) const {
  if (job_ids.empty()) return std::vector<JobRow>{};
  QEL_TRY_DB_ASSIGN(auto result, db.query_prepared(sql_->find_jobs, db::Params().add(job_ids)));
  return chosen_jobs(result);
}

}  // namespace qel::queue_storage
