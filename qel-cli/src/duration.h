// Durations as operators write them on the command line: a number followed
// by a unit (ms, s, m, h, d), several such parts in a row ("2h30m").
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qel::cli {

// Whole seconds and the nanoseconds below one second. Wider than
// std::chrono::nanoseconds: "18446744073709551615s" is a valid duration.
struct Duration {
  std::uint64_t secs = 0;
  std::uint32_t nanos = 0;

  static Duration from_chrono(std::chrono::nanoseconds d);  // negative as zero
  // Saturates at the largest std::chrono::nanoseconds.
  std::chrono::nanoseconds to_chrono() const;
  // `*this - other`, zero when other is longer.
  Duration saturating_sub(const Duration& other) const;

  friend auto operator<=>(const Duration&, const Duration&) = default;
};

// The grammar: surrounding whitespace ignored; one or more parts of ASCII
// digits followed by ASCII letters, no separators; units exactly "d", "h", "m",
// "s" or "ms"; parts add up, in any order. The error is the message an
// operator sees ("empty duration", "unknown unit 'x' (expected ms/s/m/h/d)").
Result<Duration, std::string> parse_duration(std::string_view text);

// The short notation: "600s", "1.5s", "250ms", "0ns".
std::string format_duration(const Duration& d);

}  // namespace qel::cli
