// One job to be written into the ready ring, and the ring's current position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "db/types.h"
#include "util/json.h"
#include "util/time.h"

namespace qel::queue_storage {

// The enqueue adds what the substrate decides: ready slot and generation,
// enqueue shard and lane sequence.
struct NewReadyEntry {
  std::int64_t job_id = 0;
  std::string kind;
  // The physical queue name (a stripe name where stripes are used).
  std::string queue;
  RawJson args;
  std::int16_t priority = 0;
  std::int16_t attempt = 0;
  std::int64_t run_lease = 0;
  std::int16_t max_attempts = 0;
  Timestamp run_at{};
  std::optional<Timestamp> attempted_at;
  Timestamp created_at{};
  std::optional<db::Bytes> unique_key;
  // One character "0"/"1" per job state, in state order.
  std::optional<std::string> unique_states;
  RawJson payload;
};

// The queue ring's current slot and its generation.
struct RingPosition {
  std::int32_t slot = 0;
  std::int64_t generation = 0;
};

}  // namespace qel::queue_storage
