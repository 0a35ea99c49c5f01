// The migration catalogues: every version this program knows of each schema
// history, with its description and the SQL texts (steps) that apply it.
//
// Two histories exist. The shared catalogue (schema `qel`) is the one worker
// runtimes know too; the program's own schema (`qel_admin`) holds what only
// this program uses and is applied after it, with versions of its own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qel::migrations {

inline constexpr std::int32_t CURRENT_VERSION = 40;

struct Migration {
  std::int32_t version;
  std::string_view description;
  // Each step is a complete multi-statement text, run as one simple query.
  std::vector<std::string_view> sql;
};

// One schema's history.
struct History {
  std::string_view schema;  // "qel" or "qel_admin"
  // Put before a version wherever both histories are shown together ("" for
  // the shared one, whose texts and file names keep their plain form).
  std::string_view label_prefix;
  std::int32_t current_version;
  const std::vector<Migration>& entries;
};

// The shared catalogue: all entries in ascending version order (1 to 7 and
// 9 to 40).
const std::vector<Migration>& MIGRATIONS();
const History& shared_history();
// The program's own schema, applied after the shared catalogue.
const History& admin_history();

// The entry of a shared version, or nullptr.
const Migration* find(std::int32_t version);

struct RangeEntry {
  std::string description;
  std::int32_t version;
  std::string sql;     // the steps joined with one "\n"
  std::string prefix;  // the history's label_prefix
};

// Every shared entry with from < version <= to, in version order.
std::vector<RangeEntry> sql_in_range(std::int32_t from, std::int32_t to);
// The same for any history.
std::vector<RangeEntry> sql_in_range(const History& history, std::int32_t from, std::int32_t to);

}  // namespace qel::migrations
