// The migration catalogue: every version of the qel schema this program
// knows, with its description and the SQL texts (steps) that apply it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::migrations {

inline constexpr std::int32_t CURRENT_VERSION = 41;

struct Migration {
  std::int32_t version;
  std::string_view description;
  // Each step is a complete multi-statement text, run as one simple query.
  std::vector<std::string_view> sql;
};

// All entries in ascending version order (1 to 7 and 9 to 41).
const std::vector<Migration>& MIGRATIONS();

// The entry of a version, or nullptr.
const Migration* find(std::int32_t version);

struct RangeEntry {
  std::string description;
  std::int32_t version;
  std::string sql;  // the steps joined with one "\n"
};

// Every entry with from < version <= to, in version order.
std::vector<RangeEntry> sql_in_range(std::int32_t from, std::int32_t to);

}  // namespace qel::migrations
