// Hexadecimal digits, the one reading and writing of them the program has:
// bytea values, UUIDs, callback signatures and percent-escapes all go
// through here, so that every one of them takes either case and refuses
// the same characters.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace qel::util {

// The value of one hex digit of either case, or -1 for any other character.
constexpr int hex_digit(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Fills `out` from exactly 2 * out.size() hex digits. False, with `out`
// partly written, when the length differs or a character is not a digit.
bool decode_hex(std::string_view text, std::span<std::uint8_t> out) noexcept;

// Appends two lower-case digits per byte.
void append_hex(std::string& out, std::span<const std::uint8_t> bytes);

}  // namespace qel::util
