/*
 * Turns duration text into whole seconds plus nanoseconds and back, and converts that pair to and
 * from std::chrono. parse_duration trims its input, then reads one number and unit per round,
 * scales the number to milliseconds and adds it to a running total, giving up at the first error.
 * The functions here keep nanos below one second, and both the member-wise comparison and the
 * borrow in saturating_sub rely on that.
 */
#include "duration.h"

#include <fmt/format.h>

#include <charconv>
#include <limits>
#include <optional>

#include "util/debug_string.h"

namespace qel::cli {
namespace {

constexpr std::uint64_t kNanosPerSec = 1'000'000'000;

// The Unicode White_Space property.
bool is_white_space(std::uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

// One pass is enough: first is set at the first character that is not blank and end moves past
// each such character, so " 2h " gives 1 and 3. Blanks in the middle stay, and bytes that do not
// decode count as text, which leaves them for the parser to report.
std::string_view trim_white_space(std::string_view text) {
  std::size_t first = text.size(), end = 0;
  for (std::size_t i = 0; i < text.size();) {
    auto c = decode_utf8_at(text, i);
    if (!(c.valid && is_white_space(c.code_point))) {
      if (first == text.size()) first = i;
      end = i + c.length;
    }
    i += c.length;
  }
  return first == text.size() ? std::string_view{} : text.substr(first, end - first);
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

std::optional<std::uint64_t> unit_millis(std::string_view unit) {
  if (unit == "d") return 86'400'000;
  if (unit == "h") return 3'600'000;
  if (unit == "m") return 60'000;
  if (unit == "s") return 1'000;
  if (unit == "ms") return 1;
  return std::nullopt;
}

// Decimal digits of `fraction` (of `width` digits) without trailing zeros,
// after a point; empty when the fraction is zero.
std::string fraction_text(std::uint64_t fraction, int width) {
  // Zero has to leave early: stripping its zeros below would leave a bare point.
  if (fraction == 0) return "";
  // Padding keeps the leading zeros that carry the value: 50'000'000 at width 9 is "050000000" and
  // ends as ".05".
  std::string digits = fmt::format("{:0{}}", fraction, width);
  digits.erase(digits.find_last_not_of('0') + 1);
  return "." + digits;
}

}  // namespace

Duration Duration::from_chrono(std::chrono::nanoseconds d) {
  if (d.count() <= 0) return {};
  auto n = static_cast<std::uint64_t>(d.count());
  return {n / kNanosPerSec, static_cast<std::uint32_t>(n % kNanosPerSec)};
}

std::chrono::nanoseconds Duration::to_chrono() const {
  constexpr auto max = std::numeric_limits<std::int64_t>::max();
  // At most 9'223'372'036 whole seconds fit, so past this line the multiplication cannot overflow.
  // The nanoseconds still can at that last second, hence the second check.
  if (secs > static_cast<std::uint64_t>(max) / kNanosPerSec) return std::chrono::nanoseconds(max);
  auto whole = static_cast<std::int64_t>(secs * kNanosPerSec);
  if (whole > max - nanos) return std::chrono::nanoseconds(max);
  return std::chrono::nanoseconds(whole + nanos);
}

Duration Duration::saturating_sub(const Duration& other) const {
  if (*this <= other) return {};
  Duration out{secs - other.secs, nanos};
  // Borrow one second: 2 s 100 ns less 200 ns is 1 s 999'999'900 ns. secs cannot wrap, because
  // equal seconds with fewer nanos already returned zero above.
  if (nanos < other.nanos) {
    --out.secs;
    out.nanos = static_cast<std::uint32_t>(nanos + kNanosPerSec - other.nanos);
  } else {
    out.nanos = nanos - other.nanos;
  }
  return out;
}

Result<Duration, std::string> parse_duration(std::string_view input) {
  const std::string_view text = trim_white_space(input);
  if (text.empty()) return Err{std::string("empty duration")};

  Duration total;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t digits_at = pos;
    while (pos < text.size() && is_digit(text[pos])) ++pos;
    const std::string_view digits = text.substr(digits_at, pos - digits_at);
    const std::size_t letters_at = pos;
    while (pos < text.size() && is_letter(text[pos])) ++pos;
    const std::string_view unit = text.substr(letters_at, pos - letters_at);

    // No letters follow: either the text ended after a number ("2h30"), or pos stands on a
    // character that is neither digit nor letter, such as the blank in "1h 30m".
    if (unit.empty()) {
      if (!digits.empty() && pos == text.size()) {
        return Err{fmt::format("trailing number \"{}\" has no unit (use s/m/h/d/ms)", digits)};
      }
      auto c = decode_utf8_at(text, pos);
      return Err{"unexpected character " + debug_char(text.substr(pos, c.length))};
    }
    if (digits.empty()) return Err{fmt::format("unit '{}' has no number before it", unit)};
    std::uint64_t number = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
    // The text holds digits only, so the one way to fail is a number beyond 64 bits.
    if (ec != std::errc() || end != digits.data() + digits.size()) {
      return Err{fmt::format("bad number \"{}\": number too large to fit in target type", digits)};
    }
    auto millis = unit_millis(unit);
    if (!millis) return Err{fmt::format("unknown unit '{}' (expected ms/s/m/h/d)", unit)};

    std::uint64_t product;
    if (__builtin_mul_overflow(number, *millis, &product)) return Err{std::string("duration overflow")};
    if (__builtin_add_overflow(total.secs, product / 1000, &total.secs)) return Err{std::string("duration overflow")};
    // Both terms are below one second, so a single carry is enough: "700ms600ms" reaches
    // 1'300'000'000 and becomes 1 s 300'000'000 ns.
    std::uint64_t nanos = total.nanos + (product % 1000) * 1'000'000;
    if (nanos >= kNanosPerSec) {
      if (__builtin_add_overflow(total.secs, 1, &total.secs)) return Err{std::string("duration overflow")};
      nanos -= kNanosPerSec;
    }
    total.nanos = static_cast<std::uint32_t>(nanos);
  }
  return total;
}

std::string format_duration(const Duration& d) {
  if (d.secs > 0) return fmt::format("{}{}s", d.secs, fraction_text(d.nanos, 9));
  if (d.nanos == 0) return "0ns";
  // Below one second the unit is milliseconds with up to six decimals: 1'500 ns gives "0.0015ms".
  // parse_duration takes no decimal point, so such text does not read back.
  return fmt::format("{}{}ms", d.nanos / 1'000'000, fraction_text(d.nanos % 1'000'000, 6));
}

}  // namespace qel::cli
