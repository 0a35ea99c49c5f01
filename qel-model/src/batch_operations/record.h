// A durable batch operation: the row of qel.batch_operations, its parts, and
// their JSON forms (stored, HTTP and command line share one layout). This
// program records, reads, cancels and purges operations; a runner outside it
// carries them out and alone writes the progress columns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "db/query_result.h"
#include "error.h"
#include "job/job_row.h"
#include "job/job_state.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::batch_operations {

enum class BatchOperationState : std::uint8_t { Pending, Scanning, Running, Cancelling, Completed, Cancelled, Failed };
enum class BatchOperationKind : std::uint8_t { SetPriority, MoveQueue };

std::string_view as_str(BatchOperationState state);
std::string_view as_str(BatchOperationKind kind);
// Exact names only; a Validation error "unknown batch operation state: {}".
ModelResult<BatchOperationState> state_from_str(std::string_view text);

struct SetPriority {
  std::int16_t priority = 0;
};
struct MoveQueue {
  std::string queue;
  std::optional<std::int16_t> priority;
};

// The change an operation makes, tagged by its kind.
struct BatchOperationSpec {
  std::variant<SetPriority, MoveQueue> change;

  BatchOperationKind kind() const;
  // The bounds submit and preview enforce: a destination queue of 1..200
  // characters, priorities 1..4. Validation errors.
  ModelResult<void> validate() const;
  // {"op_kind": ..., then the variant's members}.
  Json to_json() const;
  // The stored form: "op_kind" at any position selects the variant.
  static Result<BatchOperationSpec, std::string> from_json(const RawJson& value);
};

// The selection of jobs; an absent member sets no condition.
struct BatchOperationFilter {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::vector<std::int64_t>> ids;  // present and empty matches nothing
  std::optional<std::string> tag;
  std::optional<JobState> state;
  std::optional<Timestamp> created_at_gte;
  std::optional<Timestamp> created_at_lt;

  // True when no member would select anything (an empty ids list included).
  bool selects_nothing_in_particular() const;
  // Whether the job is a candidate the filter selects within the id window
  // after_job_id < id <= max_job_id.
  bool matches(const JobRow& job, std::int64_t after_job_id, std::int64_t max_job_id) const;
  // All seven members, absent ones as null.
  Json to_json() const;
  static Result<BatchOperationFilter, std::string> from_json(const RawJson& value);
};

// The runner's position: after_job_id < id <= max_job_id.
struct BatchOperationCursor {
  std::int64_t after_job_id = 0;
  std::int64_t max_job_id = 0;

  Json to_json() const;
  static Result<BatchOperationCursor, std::string> from_json(const RawJson& value);
};

struct BatchOperation {
  db::Uuid id{};
  BatchOperationKind op_kind = BatchOperationKind::SetPriority;
  BatchOperationFilter filter;
  BatchOperationSpec spec;
  BatchOperationState state = BatchOperationState::Pending;
  std::optional<std::string> submitted_by;
  Timestamp submitted_at{};
  std::optional<Timestamp> started_at;
  std::optional<Timestamp> finalized_at;
  std::optional<BatchOperationCursor> cursor;
  std::optional<std::int64_t> total_matched;
  std::int64_t processed = 0;
  std::int64_t skipped = 0;
  std::int64_t errored = 0;
  std::optional<std::string> last_error;
  std::optional<db::Uuid> runner_instance;
  std::optional<Timestamp> retention_until;
  Timestamp updated_at{};

  // Reads a row of qel.batch_operations by column name (SELECT * or
  // RETURNING * alike). Texts outside the enumerations and stored JSON the
  // readers refuse are decode errors of their column.
  static db::DbResult<BatchOperation> from_row(const db::Row& row);
  // The eighteen members in order.
  Json to_json() const;
};

// The command line's option texts.
// No text, no state; otherwise one of the seven names exactly, else
// "unknown batch operation state: {}".
Result<std::optional<BatchOperationState>, std::string> parse_batch_operation_state(
    const std::optional<std::string>& text);
// The kind from --op-kind ("unknown batch operation kind: {}" before the spec
// is read), the variant's members from --spec, untagged.
Result<BatchOperationSpec, std::string> parse_batch_operation_spec(std::string_view kind, std::string_view text);
Result<BatchOperationFilter, std::string> parse_batch_operation_filter(std::string_view text);

// The members of one kind's spec from a JSON value already parsed (a request
// body's "spec"): the reader's message without a position on refusal.
Result<BatchOperationSpec, std::string> read_batch_operation_spec(BatchOperationKind kind, const RawJson& value);

}  // namespace qel::batch_operations
