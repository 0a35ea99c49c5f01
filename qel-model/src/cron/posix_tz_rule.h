// The rule a zone follows after the last transition its compiled file lists:
// the POSIX TZ string at the end of a TZif file ("CET-1CEST,M3.5.0,M10.5.0/3"),
// with the extensions zic writes (quoted names such as "<+1030>", rule times
// from -167 to 167 hours). Compiled zone files list transitions only up to
// some year (2037 for the common "fat" files, earlier for "slim" ones); the
// rule carries daylight saving time on from there.
#pragma once

#include <optional>
#include <string_view>

#include "cron/offset_span.h"

namespace qel::cron {

class PosixTzRule {
 public:
  // Only rules with daylight saving time are worth keeping: a zone without
  // it keeps the offset of its last listed transition, which is already
  // known. Anything else, malformed text included, gives nothing.
  static std::optional<PosixTzRule> parse_daylight_rule(std::string_view text);

  // The span holding instant `t`.
  OffsetSpan span_at(std::chrono::sys_seconds t) const;

 private:
  struct When {
    enum class Kind { kJulianNoLeap, kZeroBasedDay, kMonthWeekDay } kind;
    int day = 0;  // Jn: n; n: n; Mm.w.d: d
    int week = 0;
    int month = 0;
    long long time = 7200;  // seconds after local midnight
  };
  long long transition_in_year(const When& when, int year, long long utc_offset) const;

  long long std_offset_ = 0;  // seconds east of UTC
  long long dst_offset_ = 0;
  When start_{};  // into daylight time, in local standard time
  When end_{};    // out of it, in local daylight time
};

}  // namespace qel::cron
