// `qel migrate`: apply the catalogue, or print or extract a range of it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "command_error.h"

namespace qel::cli {

// The options of `qel migrate`, as the command line parsed them.
struct MigrateOptions {
  std::optional<std::string> extract_to;
  bool sql = false;
  std::optional<std::int32_t> from;
  std::optional<std::int32_t> to;
  std::optional<std::int32_t> version;
  bool pending = false;
};

CommandResult run_migrate(const MigrateOptions& options, const std::optional<std::string>& database_url);

// The file name part of an extracted migration: blanks become "_", and so
// does every character that could lead the path out of the directory.
std::string migration_file_name(std::string_view description);

}  // namespace qel::cli
