/*
 * Builds padded table lines in memory and writes finished text or JSON to standard output.
 */
#include "console.h"

#include <fmt/format.h>

namespace qel::cli {
namespace {
// UTF-8 continuation bytes have the form 10xxxxxx, so masking with 0xC0 leaves 0x80.
bool continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

size_t char_count(std::string_view text) {
  size_t n = 0;
  for (char c : text) n += !continuation_byte(c);
  return n;
}

std::string table_line(const std::vector<size_t>& widths, const std::vector<std::string>& values) {
  std::string line;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) line += ' ';
    line += values[i];
    // A value beyond the last given width gets width 0, hence no padding.
    const size_t width = i < widths.size() ? widths[i] : 0;
    const size_t chars = char_count(values[i]);
    // The test keeps the unsigned subtraction from wrapping when a value is longer than its
    // column.
    if (chars < width) line.append(width - chars, ' ');
  }
  line += '\n';
  return line;
}

void print_json(const Json& value) { fmt::print("{}\n", dump_pretty(value)); }

void print_text(std::string_view text) { fmt::print("{}", text); }

}  // namespace qel::cli
