// The diagnostic rendering of a text: enclosed in double quotes, with quotes
// and backslashes escaped, \n \r \t \0 written as such, and other control or
// non-printing characters as \u{hex}. Error lines of the command line use it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qel {

std::string debug_quote(std::string_view text);

// The same rendering of one character (its UTF-8 bytes), enclosed in single
// quotes; there a single quote is escaped and a double quote is not.
std::string debug_char(std::string_view character);

// One character of a UTF-8 text: its code point and byte length. An invalid
// byte is a character of its own, of length 1, with `valid` false.
struct Utf8Char {
  std::uint32_t code_point;
  std::size_t length;
  bool valid;
};
Utf8Char decode_utf8_at(std::string_view text, std::size_t i);

}  // namespace qel
