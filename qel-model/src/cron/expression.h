// A parsed cron expression: the local wall-clock seconds at which a schedule
// fires. Time zones are not its concern; it answers for calendar fields only.
//
// The dialect, all of it and nothing more:
// - Surrounding white space is ignored; fields are separated by white space.
//   Five fields (minute, hour, day of month, month, day of week; second 0) or
//   six (second first). "?" is "*" wherever it appears.
// - Whole-expression macros, any letter case: @yearly and @annually
//   ("0 0 1 1 *"), @monthly ("0 0 1 * *"), @weekly ("0 0 * * 0"), @daily
//   ("0 0 * * *"), @hourly ("0 * * * *").
// - Each field is a comma-separated list of elements: "*", a value, a range
//   "a-b" (a <= b; ranges never wrap), each optionally with a step "/n"
//   (n >= 1), and "a/n" for "a to the field's end, every n".
// - Values: second and minute 0-59, hour 0-23, day of month 1-31, month 1-12
//   or jan..dec, day of week 0-7 or sun..sat (0 and 7 are Sunday). Names and
//   the letters L and W match in any case.
// - Day of month also takes "L" (the month's last day) and "nW" (the weekday,
//   Monday to Friday, nearest day n within the same month; no match in a
//   month shorter than n days).
// - Day of week also takes "dL" (the month's last weekday d) and "d#n" (the
//   n-th weekday d of the month, n 1-5).
// - Day of month and day of week: when both are restricted a day matches if
//   either matches; a field written exactly "*" (or "?") leaves the other to
//   decide alone.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace qel::cron {

struct CronExpression {
  std::uint64_t seconds = 0;  // bit s: second s
  std::uint64_t minutes = 0;  // bit m: minute m
  std::uint32_t hours = 0;    // bit h: hour h
  std::uint16_t months = 0;   // bit m: month m (1 .. 12)

  bool any_day_of_month = false;       // the field is "*"
  std::uint32_t days = 0;              // bit d: day d of the month
  bool last_day = false;               // "L"
  std::uint32_t nearest_weekdays = 0;  // bit d: "dW"

  bool any_day_of_week = false;                // the field is "*"
  std::uint8_t weekdays = 0;                   // bit d: weekday d, 0 = Sunday
  std::uint8_t last_weekdays = 0;              // bit d: "dL"
  std::array<std::uint8_t, 5> nth_weekdays{};  // [n - 1] bit d: "d#n"

  // The days of `month` in `year` on which the expression fires: bit d for
  // day d.
  std::uint32_t matching_days(int year, unsigned month) const;
};

// The expression, or nothing when the text is not in the dialect.
std::optional<CronExpression> parse_cron_expression(std::string_view text);

}  // namespace qel::cron
