// Proleptic Gregorian calendar arithmetic on whole days counted from
// 1970-01-01, shared by the expression matcher, the zone rules and the
// next-fire search. Valid for the years std::chrono::year holds
// (-32767 .. 32767); callers stay far inside that.
#pragma once

#include <chrono>
#include <cstdint>

namespace qel::cron {

struct CivilDate {
  int year;
  unsigned month;  // 1 .. 12
  unsigned day;    // 1 .. 31
};

inline std::int64_t days_from_civil(int year, unsigned month, unsigned day) {
  const std::chrono::year_month_day ymd{std::chrono::year{year}, std::chrono::month{month},
                                        std::chrono::day{day}};
  return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

inline CivilDate civil_from_days(std::int64_t days) {
  const std::chrono::year_month_day ymd{std::chrono::sys_days{std::chrono::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day())};
}

// 0 = Sunday .. 6 = Saturday.
inline unsigned weekday_of(std::int64_t days) {
  return std::chrono::weekday{std::chrono::sys_days{std::chrono::days{days}}}.c_encoding();
}

inline bool is_leap_year(int year) { return std::chrono::year{year}.is_leap(); }

inline unsigned days_in_month(int year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// Floor division, so that instants before 1970 fall on the earlier day.
inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace qel::cron
