// Keys of terminal-count deltas: the lane of a terminal row and its counter
// bucket. Paths that add or remove terminal rows append signed deltas under
// these keys; worker maintenance folds them into the live counts later.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <string>

namespace qel::queue_storage {

// The low 8 bits of a job id read as unsigned (0..255), equal to the SQL
// bucket mod(mod(job_id, 256) + 256, 256) for every id, negative ones too.
constexpr std::int16_t counter_bucket(std::int64_t job_id) {
  return static_cast<std::int16_t>(static_cast<std::uint64_t>(job_id) & 0xFF);
}

struct TerminalDeltaKey {
  std::string queue;
  std::int64_t ready_generation = 0;
  std::int32_t ready_slot = 0;
  std::int16_t priority = 0;
  std::int16_t enqueue_shard = 0;
  std::int16_t counter_bucket = 0;

  auto operator<=>(const TerminalDeltaKey&) const = default;
};

// Signed deltas summed per key.
using TerminalDeltas = std::map<TerminalDeltaKey, std::int64_t>;

}  // namespace qel::queue_storage
