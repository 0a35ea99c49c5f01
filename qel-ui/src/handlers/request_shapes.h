// The request bodies and list queries of the admin API, read before a
// handler runs. What does not fit is refused with the reader's plain-text
// answer: 422 for a JSON body of the wrong shape, 400 for a query string.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "batch_operations/record.h"
#include "extract.h"
#include "job/job_state.h"
#include "util/time.h"

namespace qel::ui {

struct BulkFilterPayload {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  bool all = false;
};

struct BulkIdsPayload {
  std::vector<std::int64_t> ids;
};

struct BatchOperationPayload {
  batch_operations::BatchOperationKind op_kind{};
  batch_operations::BatchOperationFilter filter;
  Json spec;  // held unchanged; read by its op_kind later
  std::optional<std::string> submitted_by;
  bool all = false;
};

struct ListJobsQuery {
  std::optional<JobState> state;
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  std::optional<std::int64_t> before_id;
  std::optional<std::int64_t> limit;
  // The search terms: a JSON object the arguments contain, a text the last
  // error contains, and bounds of the creation time.
  std::optional<Json> args;
  std::optional<std::string> error;
  std::optional<Timestamp> since;
  std::optional<Timestamp> until;
};

struct ListDlqQuery {
  std::optional<std::string> kind;
  std::optional<std::string> queue;
  std::optional<std::string> tag;
  std::optional<std::int64_t> before_id;
  std::optional<Timestamp> before_dlq_at;
  std::optional<std::int64_t> limit;
};

// The body readers take what they keep out of the body by move.
//
// The body of a pause (of a queue or a cron schedule): an object with the
// optional text "paused_by", or that one value as an array. `shape` names
// the payload in refusals ("struct PausePayload").
Result<std::optional<std::string>, Response> read_paused_by_payload(JsonBody& body, std::string_view shape);
Result<BulkFilterPayload, Response> read_bulk_filter_payload(JsonBody& body);
Result<BulkIdsPayload, Response> read_bulk_ids_payload(JsonBody& body);
Result<BatchOperationPayload, Response> read_batch_operation_payload(JsonBody& body);
Result<ListJobsQuery, Response> read_list_jobs_query(std::optional<std::string_view> query);
Result<ListDlqQuery, Response> read_list_dlq_query(std::optional<std::string_view> query);

}  // namespace qel::ui
