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

}  // namespace qel::cli
