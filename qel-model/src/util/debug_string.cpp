#include "util/debug_string.h"

#include <fmt/format.h>

#include <cstdint>

namespace qel {

// Strict: an overlong form, an encoded UTF-16 surrogate or a code point past
// U+10FFFF is not UTF-8, and passing one through would put invalid text into
// an error line, a JSON answer or a statement parameter. Each such lead byte
// counts as one invalid byte, as a truncated sequence does.
Utf8Char decode_utf8_at(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  auto checked = [&](std::uint32_t cp, std::size_t length, std::uint32_t least) -> Utf8Char {
    bool surrogate = cp >= 0xD800 && cp <= 0xDFFF;
    if (cp < least || surrogate || cp > 0x10FFFF) return {b0, 1, false};
    return {cp, length, true};
  };
  if (b0 < 0x80) return {b0, 1, true};
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) return checked(((b0 & 0x1Fu) << 6) | static_cast<std::uint32_t>(c1), 2, 0x80);
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) {
      return checked(((b0 & 0x0Fu) << 12) | static_cast<std::uint32_t>(c1 << 6 | c2), 3, 0x800);
    }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) {
      return checked(((b0 & 0x07u) << 18) | static_cast<std::uint32_t>(c1 << 12 | c2 << 6 | c3), 4, 0x10000);
    }
  }
  return {b0, 1, false};
}

namespace {

// Format characters that print as nothing (zero-width spaces and joiners,
// direction marks, line and paragraph separators, the byte-order mark).
bool is_invisible_format(std::uint32_t cp) {
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

// Invalid bytes are escaped rather than passed through.
std::string quote(std::string_view text, char delimiter) {
  std::string out;
  out.reserve(text.size() + 2);
  out += delimiter;
  for (size_t i = 0; i < text.size();) {
    auto c = decode_utf8_at(text, i);
    std::uint32_t cp = c.code_point;
    if (!c.valid) {
      out += fmt::format("\\x{:02x}", cp);
    } else if (cp == static_cast<unsigned char>(delimiter)) {
      out += '\\';
      out += delimiter;
    } else if (cp == '\\') {
      out += "\\\\";
    } else if (cp == '\n') {
      out += "\\n";
    } else if (cp == '\r') {
      out += "\\r";
    } else if (cp == '\t') {
      out += "\\t";
    } else if (cp == 0) {
      out += "\\0";
    } else if (cp < 0x20 || cp == 0x7F || (cp >= 0x80 && cp < 0xA0) || is_invisible_format(cp)) {
      out += fmt::format("\\u{{{:x}}}", cp);
    } else {
      out.append(text.substr(i, c.length));
    }
    i += c.length;
  }
  out += delimiter;
  return out;
}

}  // namespace

std::string debug_quote(std::string_view text) { return quote(text, '"'); }

std::string debug_char(std::string_view character) { return quote(character, '\''); }

}  // namespace qel
