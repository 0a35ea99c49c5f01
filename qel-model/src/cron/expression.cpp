/*
 * Turns cron text into bit masks and evaluates the day masks against a concrete month. Parsing
 * trims the text, rewrites "?", expands a macro, splits on white space and hands each field to a
 * parser that breaks it at commas and sets one bit per accepted value. Day forms that depend on
 * the month, such as "L", "nW" and "d#n", are stored in masks of their own, because parsing knows
 * no year. matching_days later resolves them and combines the two day fields. Malformed input
 * surfaces as false or nullopt, and the half-filled expression is dropped.
 */
#include "cron/expression.h"

#include <span>
#include <string>
#include <vector>

#include "cron/calendar.h"

namespace qel::cron {
namespace {

constexpr std::string_view kWhiteSpace = " \t\n\r\f\v";

constexpr std::string_view kMonthNames[] = {"jan", "feb", "mar", "apr", "may", "jun",
                                            "jul", "aug", "sep", "oct", "nov", "dec"};
constexpr std::string_view kWeekdayNames[] = {"sun", "mon", "tue", "wed", "thu", "fri", "sat"};

// An expansion is ordinary five-field text that goes through the same splitting and parsing as
// typed input, so it must itself be valid in the dialect.
struct Macro {
  std::string_view name;
  std::string_view expansion;
};
constexpr Macro kMacros[] = {
    {"@yearly", "0 0 1 1 *"}, {"@annually", "0 0 1 1 *"}, {"@monthly", "0 0 1 * *"},
    {"@weekly", "0 0 * * 0"}, {"@daily", "0 0 * * *"},    {"@hourly", "0 * * * *"},
};

struct FieldSpec {
  unsigned min;
  unsigned max;
  // Where "*" and an open step "a/n" end; below `max` only for the day of
  // week, whose 7 is another name for Sunday rather than an eighth day.
  unsigned open_end;
  std::span<const std::string_view> names;  // names[i] stands for min + i
};

constexpr FieldSpec kSecond{0, 59, 59, {}};
constexpr FieldSpec kMinute{0, 59, 59, {}};
constexpr FieldSpec kHour{0, 23, 23, {}};
constexpr FieldSpec kDayOfMonth{1, 31, 31, {}};
constexpr FieldSpec kMonth{1, 12, 12, kMonthNames};
constexpr FieldSpec kDayOfWeek{0, 7, 6, kWeekdayNames};

// Folds ASCII letters only, so matching does not depend on the locale.
char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Decimal digits only; more than nine digits is no value any field takes.
std::optional<unsigned> parse_number(std::string_view s) {
  // Nine digits reach at most 999999999, which fits a 32-bit unsigned, so the accumulation below
  // cannot overflow.
  if (s.empty() || s.size() > 9) return std::nullopt;
  unsigned v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  return v;
}

// A numeric value out of range fails at once; names are tried only when the text is no number.
// "mar" has index 2 and the month minimum is 1, giving 3.
std::optional<unsigned> parse_value(std::string_view s, const FieldSpec& f) {
  if (auto n = parse_number(s)) {
    if (*n < f.min || *n > f.max) return std::nullopt;
    return n;
  }
  for (std::size_t i = 0; i < f.names.size(); ++i) {
    if (iequals(s, f.names[i])) return f.min + static_cast<unsigned>(i);
  }
  return std::nullopt;
}

// "*", "a", "a-b", each with an optional "/n".
bool add_plain_element(std::string_view el, const FieldSpec& f, std::uint64_t& bits) {
  unsigned step = 1;
  bool stepped = false;
  if (auto slash = el.find('/'); slash != std::string_view::npos) {
    auto s = parse_number(el.substr(slash + 1));
    // A zero step would keep the loop at the end of this function from ever advancing.
    if (!s || *s == 0) return false;
    step = *s;
    stepped = true;
    el = el.substr(0, slash);
  }
  unsigned lo = 0, hi = 0;
  if (el == "*") {
    lo = f.min;
    hi = f.open_end;
  } else if (auto dash = el.find('-'); dash != std::string_view::npos) {
    auto a = parse_value(el.substr(0, dash), f);
    auto b = parse_value(el.substr(dash + 1), f);
    // "fri-sun" is rejected because sun is 0 and 5 > 0, while "fri-7" passes.
    if (!a || !b || *a > *b) return false;
    lo = *a;
    hi = *b;
  } else {
    auto a = parse_value(el, f);
    if (!a) return false;
    lo = *a;
    // For day of week, "1/2" runs to 6 and gives 1, 3, 5; running to 7 would wrongly add Sunday.
    // "7/2" starts beyond open_end and so stays the single value 7.
    hi = stepped && *a < f.open_end ? f.open_end : *a;
  }
  // No field goes above 59, so the shift stays within 64 bits. A step larger than the range sets
  // just the bit for `lo`.
  for (std::uint64_t v = lo; v <= hi; v += step) bits |= std::uint64_t{1} << v;
  return true;
}

// Calls `element` for each comma-separated element; an empty one is invalid.
template <class F>
bool for_each_element(std::string_view field, F&& element) {
  for (;;) {
    const auto comma = field.find(',');
    const auto el = field.substr(0, comma);
    if (el.empty() || !element(el)) return false;
    if (comma == std::string_view::npos) return true;
    // After a trailing comma the field is now empty, so the next round sees an empty element and
    // fails.
    field.remove_prefix(comma + 1);
  }
}

// `out` is written only once the whole list has parsed.
template <class Bits>
bool parse_plain_field(std::string_view field, const FieldSpec& f, Bits& out) {
  std::uint64_t bits = 0;
  if (!for_each_element(field, [&](std::string_view el) { return add_plain_element(el, f, bits); })) {
    return false;
  }
  out = static_cast<Bits>(bits);
  return true;
}

// The length check keeps a bare "L" or "W" from counting as a suffix with nothing before it.
// `upper` must be a capital letter.
bool ends_with_letter(std::string_view el, char upper) {
  return el.size() > 1 && (el.back() == upper || el.back() == lower(upper));
}

bool parse_day_of_month(std::string_view field, CronExpression& e) {
  e.any_day_of_month = field == "*";
  std::uint64_t days = 0;
  const bool ok = for_each_element(field, [&](std::string_view el) {
    if (iequals(el, "L")) {
      e.last_day = true;
      return true;
    }
    if (ends_with_letter(el, 'W')) {
      auto n = parse_number(el.substr(0, el.size() - 1));
      if (!n || *n < kDayOfMonth.min || *n > kDayOfMonth.max) return false;
      e.nearest_weekdays |= std::uint32_t{1} << *n;
      return true;
    }
    // Plain elements collect in a 64-bit mask, since add_plain_element serves all fields; days end
    // at 31, so narrowing to 32 bits loses nothing.
    return add_plain_element(el, kDayOfMonth, days);
  });
  e.days = static_cast<std::uint32_t>(days);
  return ok;
}

// Day of week 7 is Sunday, as 0 is.
std::uint8_t weekday_bit(unsigned d) { return static_cast<std::uint8_t>(1u << (d % 7)); }

bool parse_day_of_week(std::string_view field, CronExpression& e) {
  e.any_day_of_week = field == "*";
  std::uint64_t days = 0;
  const bool ok = for_each_element(field, [&](std::string_view el) {
    if (auto hash = el.find('#'); hash != std::string_view::npos) {
      auto d = parse_value(el.substr(0, hash), kDayOfWeek);
      auto n = parse_number(el.substr(hash + 1));
      if (!d || !n || *n < 1 || *n > e.nth_weekdays.size()) return false;
      // "5#3" sets bit 5 (Friday) in entry 2.
      e.nth_weekdays[*n - 1] |= weekday_bit(*d);
      return true;
    }
    if (ends_with_letter(el, 'L')) {
      auto d = parse_value(el.substr(0, el.size() - 1), kDayOfWeek);
      if (!d) return false;
      e.last_weekdays |= weekday_bit(*d);
      return true;
    }
    return add_plain_element(el, kDayOfWeek, days);
  });
  // Folds bit 7 onto bit 0: "5-7" gives 0xE0, which becomes 0x61, meaning Sunday, Friday and
  // Saturday.
  e.weekdays = static_cast<std::uint8_t>((days | days >> 7) & 0x7f);
  return ok;
}

// The pieces are views into `text`, which must outlive them. At the last field `end` is npos:
// substr clips to the remainder, and the next search from npos ends the loop.
std::vector<std::string_view> split_fields(std::string_view text) {
  std::vector<std::string_view> fields;
  std::size_t pos = 0;
  while ((pos = text.find_first_not_of(kWhiteSpace, pos)) != std::string_view::npos) {
    const auto end = text.find_first_of(kWhiteSpace, pos);
    fields.push_back(text.substr(pos, end - pos));
    pos = end;
  }
  return fields;
}

// The weekday nearest day `n` that stays inside the month.
unsigned nearest_weekday(unsigned n, unsigned weekday, unsigned month_days) {
  // Saturday the 1st moves forward to Monday the 3rd, as the Friday before lies in the previous
  // month. Likewise Sunday the 31st at a month's end goes back to Friday the 29th.
  if (weekday == 6) return n == 1 ? 3 : n - 1;               // Saturday
  if (weekday == 0) return n == month_days ? n - 2 : n + 1;  // Sunday
  return n;
}

}  // namespace

std::uint32_t CronExpression::matching_days(int year, unsigned month) const {
  const unsigned month_days = days_in_month(year, month);
  // Sets bits 1 to month_days, e.g. 0x7FFFFFFE for 30 days. The shift is done in 64 bits because a
  // 31-day month shifts by 32.
  const std::uint32_t in_month = static_cast<std::uint32_t>((std::uint64_t{1} << (month_days + 1)) - 2);
  const unsigned first_weekday = weekday_of(days_from_civil(year, month, 1));

  auto by_day_of_month = [&] {
    std::uint32_t m = days & in_month;
    if (last_day) m |= std::uint32_t{1} << month_days;
    for (unsigned n = 1; n <= month_days; ++n) {
      if (nearest_weekdays >> n & 1) {
        m |= std::uint32_t{1} << nearest_weekday(n, (first_weekday + n - 1) % 7, month_days);
      }
    }
    return m;
  };
  auto by_day_of_week = [&] {
    std::uint32_t m = 0;
    for (unsigned d = 1; d <= month_days; ++d) {
      const unsigned wd = (first_weekday + d - 1) % 7;
      // The last seven days hold each weekday once: with 30 days, d + 7 > 30 selects 24 to 30.
      // Days 1-7 use entry 0 of nth_weekdays, and 29-31 use entry 4.
      const bool hit = (weekdays >> wd & 1) || ((last_weekdays >> wd & 1) && d + 7 > month_days) ||
                       (nth_weekdays[(d - 1) / 7] >> wd & 1);
      if (hit) m |= std::uint32_t{1} << d;
    }
    return m;
  };

  if (any_day_of_month) return by_day_of_week();
  if (any_day_of_week) return by_day_of_month();
  return by_day_of_month() | by_day_of_week();
}

std::optional<CronExpression> parse_cron_expression(std::string_view text) {
  const auto first = text.find_first_not_of(kWhiteSpace);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(kWhiteSpace) - first + 1);

  std::string normalised(text);
  // Must come before the day fields are parsed, since they compare with "*" to set their any_
  // flags.
  for (char& c : normalised) {
    if (c == '?') c = '*';
  }
  std::string_view body = normalised;
  if (body.front() == '@') {
    const Macro* macro = nullptr;
    for (const auto& m : kMacros) {
      if (iequals(body, m.name)) macro = &m;
    }
    if (macro == nullptr) return std::nullopt;
    body = macro->expansion;
  }

  auto fields = split_fields(body);
  if (fields.size() == 5) {
    // The literal has static storage, so its view stays valid beside those into `normalised`.
    fields.insert(fields.begin(), "0");
  } else if (fields.size() != 6) {
    return std::nullopt;
  }

  CronExpression e;
  const bool ok = parse_plain_field(fields[0], kSecond, e.seconds) &&
                  parse_plain_field(fields[1], kMinute, e.minutes) &&
                  parse_plain_field(fields[2], kHour, e.hours) && parse_day_of_month(fields[3], e) &&
                  parse_plain_field(fields[4], kMonth, e.months) && parse_day_of_week(fields[5], e);
  if (!ok) return std::nullopt;
  return e;
}

}  // namespace qel::cron
