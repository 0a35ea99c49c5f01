#include "util/time.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace qel {
namespace {

constexpr std::int64_t kMicrosPerSecond = 1'000'000;
constexpr std::int64_t kMicrosPerDay = 86'400 * kMicrosPerSecond;

// Calendar arithmetic on 64-bit day counts: std::chrono::year stops at
// 32767, while PostgreSQL's timestamps (and our microsecond range) reach
// far beyond it. Proleptic Gregorian calendar, days since 1970-01-01.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + doe - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month;
  unsigned day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  return {yoe + era * 400 + (month <= 2), month, day};
}

unsigned days_in_month(std::int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  const bool leap = year % 4 == 0 && (year % 100 != 0 || year % 400 == 0);
  return month == 2 && leap ? 29 : kDays[month - 1];
}

// A UTC instant broken into calendar fields.
struct Fields {
  std::int64_t year = 0;
  unsigned month = 1, day = 1, hour = 0, minute = 0, second = 0;
  std::int64_t micros = 0;  // 0 .. 999999
};

Fields split(Timestamp t) {
  std::int64_t us = t.time_since_epoch().count();
  std::int64_t days = us / kMicrosPerDay;
  std::int64_t rem = us % kMicrosPerDay;
  if (rem < 0) {  // instants before 1970 belong to the earlier day
    rem += kMicrosPerDay;
    --days;
  }
  const Civil c = civil_from_days(days);
  const std::int64_t secs = rem / kMicrosPerSecond;
  return {c.year,
          c.month,
          c.day,
          static_cast<unsigned>(secs / 3600),
          static_cast<unsigned>(secs / 60 % 60),
          static_cast<unsigned>(secs % 60),
          rem % kMicrosPerSecond};
}

// Fixed-width decimal digits, written by hand: these formatters run for
// every timestamp of every answer, and printf's machinery cost more than
// the rest of the conversion.
char* put_digits(char* p, std::uint64_t v, int width) {
  char buf[20];
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + v % 10);
    v /= 10;
  } while (v != 0);
  for (int i = n; i < width; ++i) *p++ = '0';
  while (n > 0) *p++ = buf[--n];
  return p;
}

// A calendar field below 100.
char* put_two(char* p, unsigned v) {
  *p++ = static_cast<char>('0' + v / 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// "-MM-DD", the separator and "HH:MM:SS".
char* put_date_time(char* p, const Fields& f, char sep) {
  *p++ = '-';
  p = put_two(p, f.month);
  *p++ = '-';
  p = put_two(p, f.day);
  *p++ = sep;
  p = put_two(p, f.hour);
  *p++ = ':';
  p = put_two(p, f.minute);
  *p++ = ':';
  return put_two(p, f.second);
}

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool at_end() const { return pos_ == text_.size(); }
  std::string_view rest() const { return text_.substr(pos_); }
  bool next_is(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
  bool eat(char c) {
    if (!next_is(c)) return false;
    ++pos_;
    return true;
  }
  // A run of `min` to `max` decimal digits.
  std::optional<std::int64_t> digits(size_t min, size_t max) {
    std::int64_t value = 0;
    size_t n = 0;
    while (n < max && pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      value = value * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n < min) return std::nullopt;
    return value;
  }
  // The digits after a decimal point, as microseconds; any further digits
  // are dropped (truncation, never rounding up into the next second).
  std::optional<std::int64_t> fraction() {
    std::int64_t micros = 0;
    size_t n = 0;
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') {
      if (n < 6) micros = micros * 10 + (text_[pos_] - '0');
      ++pos_;
      ++n;
    }
    if (n == 0) return std::nullopt;
    for (; n < 6; ++n) micros *= 10;
    return micros;
  }

 private:
  std::string_view text_;
  size_t pos_ = 0;
};

using Parsed = Result<Fields, std::string>;

// Date and time of day, up to (not including) the UTC offset.
Parsed parse_date_time(Scanner& s, size_t max_year_digits) {
  Fields f;
  auto year = s.digits(4, max_year_digits);
  if (!year || !s.eat('-')) return Err{std::string("invalid date: expected YYYY-MM-DD")};
  auto month = s.digits(2, 2);
  if (!month || !s.eat('-')) return Err{std::string("invalid date: expected YYYY-MM-DD")};
  auto day = s.digits(2, 2);
  if (!day) return Err{std::string("invalid date: expected YYYY-MM-DD")};
  f.year = *year;
  if (*month < 1 || *month > 12) return Err{std::string("invalid date: month out of range")};
  f.month = static_cast<unsigned>(*month);
  if (*day < 1 || *day > days_in_month(f.year, f.month))
    return Err{std::string("invalid date: day out of range")};
  f.day = static_cast<unsigned>(*day);

  if (!s.eat('T') && !s.eat('t') && !s.eat(' '))
    return Err{std::string("expected 'T' or a blank between date and time")};

  auto hour = s.digits(2, 2);
  if (!hour || !s.eat(':')) return Err{std::string("invalid time: expected HH:MM:SS")};
  auto minute = s.digits(2, 2);
  if (!minute || !s.eat(':')) return Err{std::string("invalid time: expected HH:MM:SS")};
  auto second = s.digits(2, 2);
  if (!second) return Err{std::string("invalid time: expected HH:MM:SS")};
  if (*hour > 23 || *minute > 59) return Err{std::string("invalid time: out of range")};
  // A leap second has no place on our time line (nor in PostgreSQL's).
  if (*second == 60) return Err{std::string("leap seconds are not supported")};
  if (*second > 60) return Err{std::string("invalid time: out of range")};
  f.hour = static_cast<unsigned>(*hour);
  f.minute = static_cast<unsigned>(*minute);
  f.second = static_cast<unsigned>(*second);

  if (s.eat('.')) {
    auto micros = s.fraction();
    if (!micros) return Err{std::string("invalid time: no digits after the decimal point")};
    f.micros = *micros;
  }
  return f;
}

// Signed offset east of UTC in seconds after the sign: HH, then optional
// ":MM" and (when `allow_seconds`) ":SS" parts; `need_minutes` makes ":MM"
// mandatory.
Result<std::int64_t, std::string> parse_offset(Scanner& s, bool need_minutes, bool allow_seconds) {
  const bool negative = s.next_is('-');
  if (!s.eat('+') && !s.eat('-')) return Err{std::string("missing UTC offset")};
  auto hours = s.digits(2, 2);
  if (!hours) return Err{std::string("invalid UTC offset")};
  std::int64_t minutes = 0, seconds = 0;
  if (s.eat(':')) {
    auto m = s.digits(2, 2);
    if (!m) return Err{std::string("invalid UTC offset")};
    minutes = *m;
    if (allow_seconds && s.eat(':')) {
      auto sec = s.digits(2, 2);
      if (!sec) return Err{std::string("invalid UTC offset")};
      seconds = *sec;
    }
  } else if (need_minutes) {
    return Err{std::string("invalid UTC offset: expected +HH:MM")};
  }
  if (*hours > 23 || minutes > 59 || seconds > 59) return Err{std::string("invalid UTC offset: out of range")};
  const std::int64_t total = *hours * 3600 + minutes * 60 + seconds;
  return negative ? -total : total;
}

// The instant of local fields at the given offset east of UTC.
Result<Timestamp, std::string> to_timestamp(const Fields& f, std::int64_t offset_seconds) {
  const std::int64_t days = days_from_civil(f.year, f.month, f.day);
  const std::int64_t secs = f.hour * 3600 + f.minute * 60 + f.second - offset_seconds;
  std::int64_t us = 0;
  if (__builtin_mul_overflow(days, kMicrosPerDay, &us) ||
      __builtin_add_overflow(us, secs * kMicrosPerSecond + f.micros, &us))
    return Err{std::string("timestamp out of range")};
  return Timestamp{std::chrono::microseconds{us}};
}

}  // namespace

std::string format_rfc3339(Timestamp t) {
  char buf[kMaxRfc3339Size];
  return std::string(buf, format_rfc3339_to(buf, t));
}

char* format_rfc3339_to(char* p, Timestamp t) {
  const Fields f = split(t);
  // RFC 3339 has four-digit years only; beyond them the signed, expanded
  // year of ISO 8601 keeps the text unambiguous.
  if (f.year >= 0 && f.year <= 9999) {
    p = put_digits(p, static_cast<std::uint64_t>(f.year), 4);
  } else {
    *p++ = f.year < 0 ? '-' : '+';
    p = put_digits(p, f.year < 0 ? 0 - static_cast<std::uint64_t>(f.year) : static_cast<std::uint64_t>(f.year), 4);
  }
  p = put_date_time(p, f, 'T');
  if (f.micros != 0) {
    *p++ = '.';
    if (f.micros % 1000 == 0)
      p = put_digits(p, static_cast<std::uint64_t>(f.micros / 1000), 3);
    else
      p = put_digits(p, static_cast<std::uint64_t>(f.micros), 6);
  }
  *p++ = 'Z';
  return p;
}

Result<Timestamp, std::string> parse_rfc3339(std::string_view text) {
  Scanner s(text);
  QEL_TRY_ASSIGN(Fields f, parse_date_time(s, 4));
  std::int64_t offset = 0;
  if (!s.eat('Z') && !s.eat('z')) {
    QEL_TRY_ASSIGN(offset, parse_offset(s, /*need_minutes=*/true, /*allow_seconds=*/false));
  }
  if (!s.at_end()) return Err{std::string("unexpected text after the UTC offset")};
  return to_timestamp(f, offset);
}

Result<Timestamp, std::string> parse_pg_timestamptz(std::string_view text) {
  if (text == "infinity" || text == "-infinity") return Err{std::string("infinite timestamps are not supported")};
  Scanner s(text);
  // PostgreSQL writes years past 9999 with as many digits as they need.
  QEL_TRY_ASSIGN(Fields f, parse_date_time(s, 6));
  // Zones with historical offsets print seconds ("+00:53:28"); UTC prints "+00".
  QEL_TRY_ASSIGN(std::int64_t offset, parse_offset(s, /*need_minutes=*/false, /*allow_seconds=*/true));
  if (s.rest() == " BC") return Err{std::string("BC dates are not supported")};
  if (!s.at_end()) return Err{std::string("unexpected text after the UTC offset")};
  return to_timestamp(f, offset);
}

std::string format_pg_timestamptz(Timestamp t) {
  const Fields f = split(t);
  // Year 0 of the proleptic calendar is 1 BC in PostgreSQL's notation.
  const bool bc = f.year <= 0;
  char buf[40];
  char* p = put_digits(buf, static_cast<std::uint64_t>(bc ? 1 - f.year : f.year), 4);
  p = put_date_time(p, f, ' ');
  if (f.micros != 0) {
    *p++ = '.';
    p = put_digits(p, static_cast<std::uint64_t>(f.micros), 6);
  }
  const std::string_view suffix = bc ? "+00 BC" : "+00";
  p = std::copy(suffix.begin(), suffix.end(), p);
  return std::string(buf, p);
}

Timestamp now_utc() {
  return std::chrono::floor<std::chrono::microseconds>(std::chrono::system_clock::now());
}

}  // namespace qel
