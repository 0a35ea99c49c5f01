// Console output of the commands: fixed-width tables and pretty JSON, written
// to standard output.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace qel::cli {

// The number of characters (code points) of a UTF-8 text.
size_t char_count(std::string_view text);

// One line of a table: each value left-aligned and padded with blanks to its
// column's width in characters (the last column too), separated by one blank,
// then a newline. A longer value is printed whole and shifts the rest.
std::string table_line(const std::vector<size_t>& widths, const std::vector<std::string>& values);

// The pretty JSON text and a newline, on standard output.
void print_json(const Json& value);

// The text as it is, on standard output.
void print_text(std::string_view text);

// The rows of a table command's --json form: each one compact JSON object
// on a line of its own (JSON lines), with no header, footer or colour; no
// rows print nothing. `write_row` appends one row's object to the buffer.
template <class Rows, class WriteRow>
void print_json_lines(const Rows& rows, WriteRow&& write_row) {
  std::string out;
  for (const auto& row : rows) {
    write_row(out, row);
    out += '\n';
  }
  print_text(out);
}

}  // namespace qel::cli
