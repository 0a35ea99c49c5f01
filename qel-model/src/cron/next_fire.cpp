#include "cron/next_fire.h"

#include <algorithm>
#include <bit>
#include <cstdint>

#include "cron/calendar.h"
#include "cron/expression.h"
#include "cron/time_zone.h"

namespace qel::cron {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr std::int64_t kSecondsPerDay = 86400;
// A match in a skipped stretch of local time fires at the first local second
// after it that exists, if that is at most this far on.
constexpr std::int64_t kLongestMoveOutOfGap = 3600;

// The lowest set bit at or above `from`, or -1.
int next_bit(std::uint64_t mask, unsigned from) {
  if (from >= 64) return -1;
  const std::uint64_t rest = mask & (~std::uint64_t{0} << from);
  return rest != 0 ? std::countr_zero(rest) : -1;
}

// The first second of the day at or after `second_of_day` that matches.
std::optional<std::int64_t> first_time_in_day(const CronExpression& e, std::int64_t second_of_day) {
  auto h = static_cast<unsigned>(second_of_day / 3600);
  auto m = static_cast<unsigned>(second_of_day / 60 % 60);
  auto s = static_cast<unsigned>(second_of_day % 60);
  for (;;) {
    const int next_h = next_bit(e.hours, h);
    if (next_h < 0) return std::nullopt;
    if (static_cast<unsigned>(next_h) != h) {
      h = static_cast<unsigned>(next_h);
      m = s = 0;
    }
    const int next_m = next_bit(e.minutes, m);
    if (next_m < 0) {
      ++h;
      m = s = 0;
      continue;
    }
    if (static_cast<unsigned>(next_m) != m) {
      m = static_cast<unsigned>(next_m);
      s = 0;
    }
    const int next_s = next_bit(e.seconds, s);
    if (next_s < 0) {
      ++m;
      s = 0;
      continue;
    }
    return h * 3600 + m * 60 + next_s;
  }
}

// Whether any day of any selected month can ever match. A month's matching
// days depend only on its length and the weekday it starts on, and the 28
// years from 2000 (a full solar cycle, with no skipped leap day) hold every
// combination of the two for every month.
bool some_day_ever_matches(const CronExpression& e) {
  for (int year = 2000; year < 2028; ++year) {
    for (unsigned month = 1; month <= 12; ++month) {
      if ((e.months >> month & 1) && e.matching_days(year, month) != 0) return true;
    }
  }
  return false;
}

// An expression that names no real day ("0 0 30 2 *") would be searched up to
// the cut-off. Once a search has gone a year without a match (an expression
// that can fire at all mostly fires sooner), this asks once whether it ever
// can.
class Futility {
 public:
  Futility(const CronExpression& e, std::int64_t from) : e_(e), check_after_(from + 366 * kSecondsPerDay) {}
  bool proven(std::int64_t local_t) {
    if (!checked_ && local_t > check_after_) {
      checked_ = true;
      futile_ = !some_day_ever_matches(e_);
    }
    return futile_;
  }
  bool proven() const { return futile_; }

 private:
  const CronExpression& e_;
  std::int64_t check_after_;
  bool checked_ = false;
  bool futile_ = false;
};

// The first local second in [from, limit) that matches, in seconds since
// 1970-01-01 00:00 local time. Each mismatch jumps to the next value of the
// largest field that failed, so a search across years costs a few steps per
// selected month.
std::optional<std::int64_t> first_local_match(const CronExpression& e, std::int64_t from,
                                              std::int64_t limit, Futility& futility) {
  if (e.months == 0) return std::nullopt;
  std::int64_t t = from;
  while (t < limit) {
    if (futility.proven(t)) return std::nullopt;
    const std::int64_t day = floor_div(t, kSecondsPerDay);
    const CivilDate date = civil_from_days(day);
    if (!(e.months >> date.month & 1)) {
      const int month = next_bit(e.months, date.month + 1);
      t = (month > 0 ? days_from_civil(date.year, month, 1)
                     : days_from_civil(date.year + 1, next_bit(e.months, 1), 1)) *
          kSecondsPerDay;
      continue;
    }
    const int match_day = next_bit(e.matching_days(date.year, date.month), date.day);
    if (match_day < 0) {
      t = (day - date.day + days_in_month(date.year, date.month) + 1) * kSecondsPerDay;
      continue;
    }
    std::int64_t day_start = day * kSecondsPerDay;
    std::int64_t second_of_day = t - day_start;
    if (static_cast<unsigned>(match_day) != date.day) {
      day_start += (match_day - date.day) * kSecondsPerDay;
      second_of_day = 0;
    }
    const auto time = first_time_in_day(e, second_of_day);
    if (!time) {
      t = day_start + kSecondsPerDay;
      continue;
    }
    if (day_start + *time >= limit) return std::nullopt;
    return day_start + *time;
  }
  return std::nullopt;
}

// Walks the zone's spans of constant offset from `now` on, searching each
// span's stretch of local time. A repeated local hour is searched in both
// spans that cover it, earlier instant first, and only from `now` on; a
// skipped one lies between two spans and is searched on its own.
std::optional<sys_seconds> next_fire(const CronExpression& e, const TimeZone& zone, sys_seconds now) {
  static const std::int64_t kLocalCutoff = days_from_civil(5000, 1, 1) * kSecondsPerDay;
  static const std::int64_t kEarliest = days_from_civil(1, 1, 1) * kSecondsPerDay;

  std::int64_t t = now.time_since_epoch().count();
  if (t < kEarliest || t >= kLocalCutoff + 2 * kSecondsPerDay) return std::nullopt;
  // Searched positions are local times, within a day of `t`; the year of grace
  // before the check does not mind that.
  Futility futility(e, t);
  for (;;) {
    const OffsetSpan span = zone.span_at(sys_seconds{seconds{t}});
    const std::int64_t offset = span.offset.count();
    const std::int64_t end = span.end.time_since_epoch().count();
    if (end <= t) return std::nullopt;  // the zone data would not let the walk advance
    // Offsets stay within a day of UTC, so a span ending two days past the
    // cut-off reaches it in any zone; its end (the last span's lies ages
    // away) is then never computed with.
    const bool reaches_cutoff = end >= kLocalCutoff + 2 * kSecondsPerDay;
    const std::int64_t local_end = reaches_cutoff ? kLocalCutoff : end + offset;
    const std::int64_t limit = std::min(local_end, kLocalCutoff);
    if (auto m = first_local_match(e, t + offset, limit, futility)) return sys_seconds{seconds{*m - offset}};
    if (limit == kLocalCutoff || futility.proven()) return std::nullopt;

    const std::int64_t next_offset = zone.span_at(span.end).offset.count();
    if (next_offset > offset) {
      // Clocks go forward: local times [local_end, gap_end) never happen, and
      // the first local second after a match among them that does is gap_end,
      // reached at the span's end. A match further back than an hour (a zone
      // skipping a whole day) has no fire time.
      const std::int64_t gap_end = end + next_offset;
      if (auto m = first_local_match(e, local_end, std::min(gap_end, kLocalCutoff), futility)) {
        if (gap_end - *m > kLongestMoveOutOfGap || gap_end >= kLocalCutoff) return std::nullopt;
        return span.end;
      }
    }
    t = end;
  }
}

}  // namespace

std::optional<Timestamp> cron_next_fire_at(std::string_view expr, std::string_view time_zone,
                                           Timestamp now) noexcept {
  try {
    const auto expression = parse_cron_expression(expr);
    if (!expression) return std::nullopt;
    const TimeZone* zone = TimeZone::find(time_zone);
    if (zone == nullptr) return std::nullopt;
    const auto fire = next_fire(*expression, *zone, std::chrono::floor<seconds>(now));
    if (!fire) return std::nullopt;
    return Timestamp{*fire};
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace qel::cron
