// One job to be written into the ready ring, and the ring's current position.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "queue_storage/internal/job_fields.h"

namespace qel::queue_storage {

// The enqueue adds what the substrate decides: ready slot and generation,
// enqueue shard and lane sequence.
struct NewReadyEntry : JobFields {};

// The queue ring's current slot and its generation.
struct RingPosition {
  std::int32_t slot = 0;
  std::int64_t generation = 0;
};

}  // namespace qel::queue_storage
