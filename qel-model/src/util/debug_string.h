// The diagnostic rendering of a text: enclosed in double quotes, with quotes
// and backslashes escaped, \n \r \t \0 written as such, and other control or
// non-printing characters as \u{hex}. Error lines of the command line use it.
#pragma once

#include <string>
#include <string_view>

namespace qel {

std::string debug_quote(std::string_view text);

}  // namespace qel
