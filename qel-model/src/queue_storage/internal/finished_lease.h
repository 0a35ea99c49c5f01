// A deleted lease joined with its ready row and its attempt's state: what a
// caller needs to write the job's next row.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queue_storage/internal/records.h"

namespace qel::queue_storage {

struct FinishedLease {
  DeletedLease lease;
  // From the ready row. lane_priority is the priority of the ready row's
  // lane; a terminal row is filed under it, never under lease.priority,
  // which a claim may have aged.
  std::int16_t lane_priority = 0;
  std::string kind;
  RawJson args;
  Timestamp run_at{};
  Timestamp created_at{};
  std::optional<db::Bytes> unique_key;
  std::optional<std::string> unique_states;
  RawJson payload;  // {} when the ready row had none
  // The attempt's live progress, when its attempt_state row had one.
  std::optional<RawJson> progress;
};

}  // namespace qel::queue_storage
