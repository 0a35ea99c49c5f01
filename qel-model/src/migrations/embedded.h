// The migration SQL compiled into the program (generated from
// qel-model/migrations by the build).
#pragma once

#include <string_view>
#include <vector>

namespace qel::migrations::embedded {

// A version's own text, with its includes expanded.
struct OwnText {
  int version;
  std::string_view sql;
};

// One catalogue entry: its version, description, and the versions whose
// own texts it runs, in order.
struct EntrySpec {
  int version;
  std::string_view description;
  std::vector<int> steps;
};

const std::vector<OwnText>& own_texts();
const std::vector<EntrySpec>& entry_specs();

}  // namespace qel::migrations::embedded
