// `storage finalize --wait`: poll the readiness report until the finalize
// gate has been clear at two consecutive polls, then finalize. A blocked poll
// resets the count; an optional cap bounds the wait. Nothing of a wait is
// stored: stopping it leaves the transition as it was.
#pragma once

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <variant>

#include "db/pool.h"
#include "duration.h"
#include "error.h"
#include "storage/status_report.h"

namespace qel::cli {

inline constexpr std::uint64_t kPollIntervalSecs = 5;
inline constexpr std::uint32_t kRequiredReadyStreak = 2;

// Where the loop reads time and sleeps, so that tests run it without
// waiting. Interrupts (SIGINT) are seen through it too.
class WaitEnv {
 public:
  virtual ~WaitEnv() = default;
  virtual std::chrono::steady_clock::time_point now() = 0;
  // Sleeps for `d`; false when an interrupt cut the sleep short.
  virtual bool sleep_for(std::chrono::nanoseconds d) = 0;
  virtual bool interrupted() = 0;
};

// The monotonic clock, and SIGINT caught for as long as this object lives: a
// first interrupt ends the wait at its next step without finalizing; a
// second one ends the process at once (status 130). One instance at a time.
class SystemWaitEnv final : public WaitEnv {
 public:
  SystemWaitEnv();
  ~SystemWaitEnv() override;
  SystemWaitEnv(const SystemWaitEnv&) = delete;
  SystemWaitEnv& operator=(const SystemWaitEnv&) = delete;

  std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
  bool sleep_for(std::chrono::nanoseconds d) override;
  bool interrupted() override;
};

struct FinalizeWaitOutcome {
  // Finalized: the report read after finalizing. TimedOut: the report read
  // once the cap was found reached. Interrupted: no report; finalize was not
  // called after the interrupt.
  struct Finalized { storage::StorageStatusReport report; };
  struct TimedOut { storage::StorageStatusReport report; };
  struct Interrupted {};
  std::variant<Finalized, TimedOut, Interrupted> value;
};

// The value of --wait: the empty text means no cap; anything else must be a
// duration, else the error "--wait: invalid duration {value}: {reason}".
Result<std::optional<Duration>, std::string> parse_wait_cap(const std::string& value);

// Runs the wait. Each poll borrows a session only for its own statements, so
// nothing is held while sleeping. The first error of a report or of the
// finalize ends the wait; nothing is retried.
ModelResult<FinalizeWaitOutcome> wait_and_finalize(db::Pool& pool, const std::optional<Duration>& cap, WaitEnv& env);

}  // namespace qel::cli
