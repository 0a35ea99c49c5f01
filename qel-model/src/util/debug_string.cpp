#include "util/debug_string.h"

#include <fmt/format.h>

#include <cstdint>

namespace qel {
namespace {

// Decodes one UTF-8 sequence at `i`; invalid bytes decode as themselves so
// that they are escaped rather than passed through.
std::uint32_t next_code_point(std::string_view s, size_t& i, size_t& len) {
  auto b0 = static_cast<unsigned char>(s[i]);
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) return -1;
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 < 0x80) { len = 1; return b0; }
  if ((b0 & 0xE0) == 0xC0) {
    int c1 = cont(1);
    if (c1 >= 0) { len = 2; return ((b0 & 0x1Fu) << 6) | c1; }
  } else if ((b0 & 0xF0) == 0xE0) {
    int c1 = cont(1), c2 = cont(2);
    if (c1 >= 0 && c2 >= 0) { len = 3; return ((b0 & 0x0Fu) << 12) | (c1 << 6) | c2; }
  } else if ((b0 & 0xF8) == 0xF0) {
    int c1 = cont(1), c2 = cont(2), c3 = cont(3);
    if (c1 >= 0 && c2 >= 0 && c3 >= 0) { len = 4; return ((b0 & 0x07u) << 18) | (c1 << 12) | (c2 << 6) | c3; }
  }
  len = 1;
  return 0xFFFD0000u | b0;  // marks an invalid byte
}

// Format characters that print as nothing (zero-width spaces and joiners,
// direction marks, line and paragraph separators, the byte-order mark).
bool is_invisible_format(std::uint32_t cp) {
  return cp == 0xAD || (cp >= 0x200B && cp <= 0x200F) || (cp >= 0x2028 && cp <= 0x202E) ||
         (cp >= 0x2060 && cp <= 0x206F) || cp == 0xFEFF;
}

}  // namespace

std::string debug_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  out += '"';
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    std::uint32_t cp = next_code_point(text, i, len);
    if ((cp & 0xFFFF0000u) == 0xFFFD0000u) {
      out += fmt::format("\\x{:02x}", cp & 0xFF);
    } else if (cp == '"') {
      out += "\\\"";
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
      out.append(text.substr(i, len));
    }
    i += len;
  }
  out += '"';
  return out;
}

}  // namespace qel
