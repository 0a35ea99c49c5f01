#include "queue_storage/internal/current_attempt.h"

#include <fmt/args.h>
#include <fmt/format.h>

#include <map>
#include <stdexcept>

namespace qel::queue_storage {
namespace {

// The rule, section by section; each section starts with a line "-- name:".
// Placeholders name the relations read ({leases}, {done_entries}, ...), so
// that one text serves the whole substrate and a lookup's narrowed rows;
// {attempt} is the alias whose job_id and run_lease name a receipt's
// attempt, {fence} is empty or " OFFSET 0", {schema} the quoted schema.
//
// The traces that record an attempt are read as one set per condition, so
// that each row is checked by one anti join: a NOT EXISTS per table let the
// planner rescan an empty table once per row, seconds on a million rows.
constexpr std::string_view kTemplate = R"sql(-- ready_not_cancelled:
NOT EXISTS (SELECT 1 FROM {ready_tombstones} AS tomb WHERE tomb.ready_slot = ready.ready_slot
    AND tomb.ready_generation = ready.ready_generation AND tomb.queue = ready.queue
    AND tomb.priority = ready.priority AND tomb.enqueue_shard = ready.enqueue_shard
    AND tomb.lane_seq = ready.lane_seq{fence})
-- ready_not_superseded_by_traces:
NOT EXISTS (SELECT 1 FROM (SELECT job_id, run_lease FROM {leases}
        UNION ALL SELECT job_id, run_lease FROM {lease_claims}
        UNION ALL SELECT job_id, run_lease FROM {done_entries}
        UNION ALL SELECT job_id, run_lease FROM {deferred_jobs}
        UNION ALL SELECT job_id, run_lease FROM {dlq_entries}) AS later
    WHERE later.job_id = ready.job_id AND later.run_lease > ready.run_lease)
-- ready_not_superseded_by_batches:
NOT EXISTS (SELECT 1 FROM {lease_claim_batches} AS later_batches
    CROSS JOIN LATERAL unnest(later_batches.job_ids, later_batches.run_leases) AS later(job_id, run_lease)
    WHERE later_batches.ready_slot = ready.ready_slot AND later_batches.ready_generation = ready.ready_generation
    AND later_batches.queue = ready.queue AND later_batches.enqueue_shard = ready.enqueue_shard
    AND later.job_id = ready.job_id AND later.run_lease > ready.run_lease)
-- row_claim_open:
claims.closed_at IS NULL
AND NOT EXISTS (SELECT 1 FROM {lease_claim_closures} AS closures WHERE closures.claim_slot = claims.claim_slot
    AND closures.job_id = claims.job_id AND closures.run_lease = claims.run_lease)
AND NOT EXISTS (SELECT 1 FROM {lease_claim_closure_batches} AS closure_batches
    WHERE closure_batches.receipt_ranges @> claims.receipt_id)
-- batch_item_open:
NOT EXISTS (SELECT 1 FROM {lease_claim_closures} AS closures WHERE closures.claim_slot = claim_batches.claim_slot
    AND closures.job_id = items.job_id AND closures.run_lease = items.run_lease)
AND NOT EXISTS (SELECT 1 FROM {lease_claim_closure_batches} AS closure_batches
    WHERE closure_batches.claim_slot = claim_batches.claim_slot AND closure_batches.receipt_ranges @> items.receipt_id)
-- attempt_not_ended:
NOT EXISTS (SELECT 1 FROM (SELECT job_id, run_lease FROM {done_entries}
        UNION ALL SELECT job_id, run_lease FROM {deferred_jobs}
        UNION ALL SELECT job_id, run_lease FROM {dlq_entries}) AS ended
    WHERE ended.job_id = {attempt}.job_id AND ended.run_lease = {attempt}.run_lease)
-- attempt_unwritten:
NOT EXISTS (SELECT 1 FROM (SELECT job_id, run_lease FROM {leases}
        UNION ALL SELECT job_id, run_lease FROM {done_entries}
        UNION ALL SELECT job_id, run_lease FROM {deferred_jobs}
        UNION ALL SELECT job_id, run_lease FROM {dlq_entries}) AS written
    WHERE written.job_id = {attempt}.job_id AND written.run_lease = {attempt}.run_lease)
-- current_attempts:
WITH lane_cursors AS MATERIALIZED (
    SELECT queue, priority, enqueue_shard, {schema}.sequence_next_value(seq_name) AS claim_cursor
    FROM {queue_claim_heads}
)
SELECT ready.job_id, 'available'::qel.job_state AS state, ready.run_lease
FROM {ready_entries} AS ready
JOIN lane_cursors AS lanes ON lanes.queue = ready.queue AND lanes.priority = ready.priority
 AND lanes.enqueue_shard = ready.enqueue_shard
WHERE ready.lane_seq >= lanes.claim_cursor AND {ready_not_cancelled} AND {ready_not_superseded}
UNION ALL
SELECT job_id, state, run_lease FROM {deferred_jobs}
UNION ALL
SELECT leases.job_id, leases.state, leases.run_lease
FROM {leases} AS leases
JOIN {ready_entries} AS ready ON ready.ready_slot = leases.ready_slot
 AND ready.ready_generation = leases.ready_generation AND ready.queue = leases.queue
 AND ready.enqueue_shard = leases.enqueue_shard AND ready.lane_seq = leases.lane_seq AND ready.job_id = leases.job_id
UNION ALL
SELECT claims.job_id, 'running'::qel.job_state, claims.run_lease
FROM {lease_claims} AS claims
JOIN {ready_entries} AS ready ON ready.ready_slot = claims.ready_slot
 AND ready.ready_generation = claims.ready_generation AND ready.queue = claims.queue
 AND ready.enqueue_shard = claims.enqueue_shard AND ready.lane_seq = claims.lane_seq AND ready.job_id = claims.job_id
WHERE {row_claim_current}
UNION ALL
SELECT items.job_id, 'running'::qel.job_state, items.run_lease
FROM {lease_claim_batches} AS claim_batches
CROSS JOIN LATERAL unnest(claim_batches.job_ids, claim_batches.run_leases, claim_batches.receipt_ids,
                          claim_batches.lane_seqs) AS items(job_id, run_lease, receipt_id, lane_seq)
JOIN {ready_entries} AS ready ON ready.ready_slot = claim_batches.ready_slot
 AND ready.ready_generation = claim_batches.ready_generation AND ready.queue = claim_batches.queue
 AND ready.enqueue_shard = claim_batches.enqueue_shard AND ready.lane_seq = items.lane_seq
 AND ready.job_id = items.job_id
WHERE {batch_item_current}
UNION ALL
SELECT job_id, state, run_lease FROM {terminal_jobs}
UNION ALL
SELECT job_id, 'failed'::qel.job_state, run_lease FROM {dlq_entries}
)sql";

constexpr std::string_view kTables[] = {
    "ready_entries",       "ready_tombstones",     "leases",
    "lease_claims",        "lease_claim_closures", "lease_claim_closure_batches",
    "lease_claim_batches", "done_entries",         "deferred_jobs",
    "dlq_entries",         "queue_claim_heads",    "terminal_jobs",
};

// The template's sections by name.
std::map<std::string, std::string, std::less<>> sections() {
  std::map<std::string, std::string, std::less<>> out;
  std::string* current = nullptr;
  std::string_view rest = kTemplate;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with("-- ") && line.ends_with(":")) {
      current = &out[std::string(line.substr(3, line.size() - 4))];
    } else if (current) {
      *current += (current->empty() ? "" : "\n") + std::string(line);
    }
  }
  return out;
}

// Where the rule reads each relation, and the values of the other
// placeholders.
using Names = std::map<std::string, std::string, std::less<>>;

std::string render(std::string_view section, const Names& names) {
  fmt::dynamic_format_arg_store<fmt::format_context> args;
  for (const auto& [name, value] : names) args.push_back(fmt::arg(name.c_str(), value));
  return fmt::vformat(section, args);
}

}  // namespace

CurrentAttemptRule render_current_attempt_rule(std::string_view schema) {
  static const auto kSections = sections();
  auto section = [&](std::string_view name) -> const std::string& {
    auto it = kSections.find(name);
    if (it == kSections.end()) throw std::logic_error("current-attempt rule without section " + std::string(name));
    return it->second;
  };

  Names whole = {{"schema", std::string(schema)}, {"fence", ""}, {"attempt", "claims"}};
  for (std::string_view table : kTables) whole[std::string(table)] = fmt::format("{}.{}", schema, table);
  // find_job's rows of the looked-up jobs; the closure batches are reached
  // by receipt, not by job, and stay the table.
  Names narrowed = whole;
  narrowed["leases"] = "lease_rows";
  narrowed["lease_claims"] = "row_claims";
  narrowed["done_entries"] = "done_rows";
  narrowed["deferred_jobs"] = "deferred_rows";
  narrowed["dlq_entries"] = "dlq_rows";
  narrowed["lease_claim_closures"] = "closure_rows";

  auto receipt = [&](const Names& names, bool row_claim, std::string_view attempt_rule) {
    Names of = names;
    of["attempt"] = row_claim ? "claims" : "items";
    return render(section(row_claim ? "row_claim_open" : "batch_item_open"), of) + "\nAND " +
           render(section(attempt_rule), of);
  };

  CurrentAttemptRule rule;
  rule.ready_not_cancelled = render(section("ready_not_cancelled"), whole);
  Names fenced = whole;
  fenced["fence"] = " OFFSET 0";
  rule.ready_not_cancelled_fenced = render(section("ready_not_cancelled"), fenced);
  rule.ready_not_superseded =
      render(section("ready_not_superseded_by_traces"), whole) + "\nAND " +
      render(section("ready_not_superseded_by_batches"), whole);
  Names narrowed_batches = narrowed;
  narrowed_batches["lease_claim_batches"] = "claim_batch_rows";
  // A batch is searched item by item, per row: only for the rows whose job
  // any item of those batches names (a hashed set), so that a few thousand
  // rows of a lane that compact claims have passed do not each unnest every
  // batch of the lane.
  rule.ready_not_superseded_narrowed =
      render(section("ready_not_superseded_by_traces"), narrowed_batches) +
      "\nAND (NOT (ready.job_id IN (SELECT job_id FROM claim_batch_items)) OR " +
      render(section("ready_not_superseded_by_batches"), narrowed_batches) + ")";
  rule.row_claim_current = receipt(whole, true, "attempt_unwritten");
  rule.batch_item_current = receipt(whole, false, "attempt_unwritten");
  rule.row_claim_current_narrowed = receipt(narrowed, true, "attempt_unwritten");
  rule.batch_item_current_narrowed = receipt(narrowed, false, "attempt_unwritten");
  rule.row_claim_cancellable = receipt(whole, true, "attempt_not_ended");
  rule.batch_item_cancellable = receipt(whole, false, "attempt_not_ended");

  Names statement = whole;
  statement["ready_not_cancelled"] = rule.ready_not_cancelled;
  statement["ready_not_superseded"] = rule.ready_not_superseded;
  statement["row_claim_current"] = rule.row_claim_current;
  statement["batch_item_current"] = rule.batch_item_current;
  rule.current_attempts = render(section("current_attempts"), statement);
  return rule;
}

}  // namespace qel::queue_storage
