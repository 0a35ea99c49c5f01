// A stretch of time over which a zone's offset from UTC stays the same.
#pragma once

#include <chrono>

namespace qel::cron {

struct OffsetSpan {
  std::chrono::seconds offset;   // local wall-clock time minus UTC
  std::chrono::sys_seconds end;  // exclusive; where the next offset begins
};

}  // namespace qel::cron
