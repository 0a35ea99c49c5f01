#include "util/log.h"

#include <gtest/gtest.h>

#include <optional>

namespace qel::log {
namespace {

using std::chrono::seconds;

// The first event goes out; those within the interval are held back and
// counted; the next one after it carries the count and starts a new interval.
TEST(LogEveryTest, LetsOneEventThroughPerIntervalAndCountsTheRest) {
  Every every(seconds(10));
  const auto t0 = std::chrono::steady_clock::time_point{} + seconds(1000);
  struct Step {
    int at;
    std::optional<std::uint64_t> admitted;
  };
  const Step steps[] = {
      {0, 0},              // first: through, nothing held
      {1, std::nullopt},   // held
      {9, std::nullopt},   // still inside the interval
      {10, 2},             // the interval has passed: through, two held before it
      {15, std::nullopt},  // the interval counts from the last one let through
      {30, 1},
      {45, 0},
  };
  for (const auto& step : steps) EXPECT_EQ(every.admit(t0 + seconds(step.at)), step.admitted) << "at " << step.at;
}

}  // namespace
}  // namespace qel::log
