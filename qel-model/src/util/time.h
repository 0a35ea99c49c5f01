// Timestamps as the system carries them: UTC instants with microsecond
// precision (PostgreSQL's), written in RFC 3339.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "util/result.h"

namespace qel {

using Timestamp = std::chrono::sys_time<std::chrono::microseconds>;

// "2024-05-01T12:00:00Z", "2024-05-01T12:00:00.500Z", "...T12:00:00.123456Z":
// UTC, "Z", and a fraction only when it is not zero, with the fewest of three,
// six or nine digits that show it exactly. Years outside 0000..9999 are
// written signed with at least four digits ("+10000", "-0001").
std::string format_rfc3339(Timestamp t);
// The same written at `out`, which has room for kMaxRfc3339Size chars;
// returns the end of what was written. For writers that put many
// timestamps into one buffer.
inline constexpr std::size_t kMaxRfc3339Size = 32;
char* format_rfc3339_to(char* out, Timestamp t);

// Parses an RFC 3339 date-time with its UTC offset ("Z", "z", "+02:00",
// "-05:30"); date and time separated by 'T', 't' or a blank. A date-time
// without an offset is refused; digits beyond microseconds are truncated.
// A leap second (second 60) is refused: neither this type nor PostgreSQL
// can hold one. The error is a short human-readable reason.
Result<Timestamp, std::string> parse_rfc3339(std::string_view text);

// Parses PostgreSQL's text output of a timestamptz under TimeZone=UTC and
// DateStyle=ISO ("2024-05-01 12:00:00.123456+00"); other zones' offsets
// ("+05:30", "-00:53:28") are honoured. Infinity and BC dates are refused.
Result<Timestamp, std::string> parse_pg_timestamptz(std::string_view text);

// The text PostgreSQL accepts for a timestamptz parameter (explicit "+00"
// offset, so the session's TimeZone does not matter).
std::string format_pg_timestamptz(Timestamp t);

Timestamp now_utc();

}  // namespace qel
