// The nearest of a command's words to one it does not know, for the
// "did you mean" hint of a rejected command line.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qel::cli {

// The edit distance of two words: insertions, deletions, substitutions and
// swaps of two neighbouring characters (bytes) each count one.
size_t edit_distance(std::string_view a, std::string_view b);

// The name closest to `word`, if one is close enough to be what was meant:
// one edit away for a word of up to four characters, two for a longer one.
// Of equally close names the first wins, so the order of `names` (the
// order of the help) breaks ties.
std::optional<std::string> nearest_name(std::string_view word, const std::vector<std::string>& names);

}  // namespace qel::cli
