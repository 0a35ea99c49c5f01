#include "cron/posix_tz_rule.h"

#include <algorithm>
#include <array>

#include "cron/calendar.h"

namespace qel::cron {
namespace {

constexpr long long kSecondsPerDay = 86400;

class Reader {
 public:
  explicit Reader(std::string_view s) : s_(s) {}

  bool done() const { return i_ == s_.size(); }
  bool take(char c) {
    if (i_ < s_.size() && s_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool peek_is(char c) const { return i_ < s_.size() && s_[i_] == c; }

  // An abbreviation: three or more letters, or anything quoted in <>.
  bool name() {
    if (take('<')) {
      const auto close = s_.find('>', i_);
      if (close == std::string_view::npos || close == i_) return false;
      i_ = close + 1;
      return true;
    }
    std::size_t n = 0;
    while (i_ + n < s_.size() && is_alpha(s_[i_ + n])) ++n;
    i_ += n;
    return n >= 3;
  }

  // An unsigned decimal of 1 to `max_digits` digits.
  std::optional<int> number(std::size_t max_digits) {
    std::size_t n = 0;
    int v = 0;
    while (i_ + n < s_.size() && n < max_digits && s_[i_ + n] >= '0' && s_[i_ + n] <= '9') {
      v = v * 10 + (s_[i_ + n] - '0');
      ++n;
    }
    if (n == 0) return std::nullopt;
    i_ += n;
    return v;
  }

  // [+-]h[h[h]][:mm[:ss]], hours at most `max_hours`, as signed seconds.
  std::optional<long long> hms(int max_hours) {
    long long sign = 1;
    if (take('-')) {
      sign = -1;
    } else {
      take('+');
    }
    auto h = number(3);
    if (!h || *h > max_hours) return std::nullopt;
    long long v = *h * 3600LL;
    for (int unit : {60, 1}) {
      if (!take(':')) break;
      auto part = number(2);
      if (!part || *part > 59) return std::nullopt;
      v += *part * static_cast<long long>(unit);
    }
    return sign * v;
  }

 private:
  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

  std::string_view s_;
  std::size_t i_ = 0;
};

}  // namespace

std::optional<PosixTzRule> PosixTzRule::parse_daylight_rule(std::string_view text) {
  Reader r(text);
  PosixTzRule rule;
  // POSIX offsets count hours west of Greenwich; ours count east.
  if (!r.name()) return std::nullopt;
  auto std_west = r.hms(24);
  if (!std_west) return std::nullopt;
  rule.std_offset_ = -*std_west;
  if (r.done() || !r.name()) return std::nullopt;
  rule.dst_offset_ = rule.std_offset_ + 3600;
  if (!r.peek_is(',')) {
    auto dst_west = r.hms(24);
    if (!dst_west) return std::nullopt;
    rule.dst_offset_ = -*dst_west;
  }

  auto when = [&r](When& w) {
    if (!r.take(',')) return false;
    if (r.take('M')) {
      auto m = r.number(2);
      if (!m || *m < 1 || *m > 12 || !r.take('.')) return false;
      auto week = r.number(1);
      if (!week || *week < 1 || *week > 5 || !r.take('.')) return false;
      auto d = r.number(1);
      if (!d || *d > 6) return false;
      w = {When::Kind::kMonthWeekDay, *d, *week, *m};
    } else if (r.take('J')) {
      auto n = r.number(3);
      if (!n || *n < 1 || *n > 365) return false;
      w = {When::Kind::kJulianNoLeap, *n};
    } else {
      auto n = r.number(3);
      if (!n || *n > 365) return false;
      w = {When::Kind::kZeroBasedDay, *n};
    }
    if (r.take('/')) {
      auto t = r.hms(167);
      if (!t) return false;
      w.time = *t;
    }
    return true;
  };
  // Without a rule a zone with daylight time falls back to a default that
  // differs between systems; zic always writes one, so a missing rule is
  // treated as malformed.
  if (!when(rule.start_) || !when(rule.end_) || !r.done()) return std::nullopt;
  return rule;
}

long long PosixTzRule::transition_in_year(const When& when, int year, long long utc_offset) const {
  long long day = 0;
  switch (when.kind) {
    case When::Kind::kJulianNoLeap:
      day = days_from_civil(year, 1, 1) + when.day - 1 + (is_leap_year(year) && when.day >= 60);
      break;
    case When::Kind::kZeroBasedDay:
      day = days_from_civil(year, 1, 1) + when.day;
      break;
    case When::Kind::kMonthWeekDay: {
      const auto month = static_cast<unsigned>(when.month);
      const long long first = days_from_civil(year, month, 1);
      const int first_weekday = static_cast<int>(weekday_of(first));
      int d = (when.day - first_weekday + 7) % 7 + 1 + 7 * (when.week - 1);
      while (d > static_cast<int>(days_in_month(year, month))) d -= 7;
      day = first + d - 1;
      break;
    }
  }
  return day * kSecondsPerDay + when.time - utc_offset;
}

OffsetSpan PosixTzRule::span_at(std::chrono::sys_seconds t) const {
  struct Transition {
    long long at;
    bool into_daylight;
  };
  const long long now = t.time_since_epoch().count();
  const int year = std::clamp(civil_from_days(floor_div(now, kSecondsPerDay)).year, -30000, 30000);

  // Rule times reach a week either side of their day, so two years each way
  // always bracket `t`.
  std::array<Transition, 10> all{};
  std::size_t n = 0;
  for (int y = year - 2; y <= year + 2; ++y) {
    all[n++] = {transition_in_year(start_, y, std_offset_), true};
    all[n++] = {transition_in_year(end_, y, dst_offset_), false};
  }
  // At equal instants daylight time wins: a zone on daylight time all year
  // ends one year's period exactly where it starts the next.
  std::sort(all.begin(), all.end(), [](const Transition& a, const Transition& b) {
    return a.at != b.at ? a.at < b.at : (!a.into_daylight && b.into_daylight);
  });

  bool daylight = false;
  long long end = all.back().at;
  for (const auto& tr : all) {
    if (tr.at <= now) {
      daylight = tr.into_daylight;
    } else {
      end = tr.at;
      break;
    }
  }
  return {std::chrono::seconds{daylight ? dst_offset_ : std_offset_},
          std::chrono::sys_seconds{std::chrono::seconds{end}}};
}

}  // namespace qel::cron
