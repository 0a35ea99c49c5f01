// One requested move of a lane's claim cursor, carried out after the commit
// of the change that asked for it (a sequence cannot be rolled back).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace qel::queue_storage {

struct ClaimCursorAdvance {
  std::string queue;  // the physical queue name of the lane
  std::int16_t priority = 0;
  std::int16_t enqueue_shard = 0;
  // The value the cursor is to move to, at least.
  std::int64_t next_seq = 0;
  // When present, the move applies only while the cursor has exactly this
  // value; absent, the move is unconditional.
  std::optional<std::int64_t> expected_next_seq;

  bool operator==(const ClaimCursorAdvance&) const = default;
};

}  // namespace qel::queue_storage
