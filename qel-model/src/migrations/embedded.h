// The migration SQL compiled into the program (generated from
// qel-model/migrations and its admin/ folder by the build).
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

// The shared catalogue (qel-model/migrations).
const std::vector<OwnText>& own_texts();
const std::vector<EntrySpec>& entry_specs();

// The program's own schema (qel-model/migrations/admin).
namespace admin {
const std::vector<OwnText>& own_texts();
const std::vector<EntrySpec>& entry_specs();
}  // namespace admin

}  // namespace qel::migrations::embedded
