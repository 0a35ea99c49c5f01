#include "migrate_command.h"

#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "database.h"
#include "migrations/catalogue.h"
#include "migrations/run.h"
#include "migrations/version.h"

namespace qel::cli {
namespace {

using migrations::CURRENT_VERSION;

struct Interval {
  std::int32_t from;
  std::int32_t to;
};

// The recorded version, read without the migration lock; never writes.
Result<std::int32_t, CommandError> read_recorded_version(const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, version_read_pool_options()));
  auto conn = pool->acquire();
  if (!conn) return Err{CommandError::database(conn.error())};
  auto version = migrations::read_version(conn->get());
  if (!version) return Err{CommandError::model(version.error())};
  return *version;
}

CommandResult extract(const std::vector<migrations::RangeEntry>& entries, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{CommandError::filesystem(ec, dir)};
  for (const auto& e : entries) {
    std::string path = fmt::format("{}/V{}__{}.sql", dir, e.version, migration_file_name(e.description));
    errno = 0;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (out) out.write(e.sql.data(), static_cast<std::streamsize>(e.sql.size()));
    // A small file is written only when the stream is flushed: check after close.
    if (out.is_open()) out.close();
    if (!out) {
      return Err{CommandError::filesystem(std::error_code(errno ? errno : EIO, std::generic_category()), path)};
    }
    fmt::print("Extracted: {}\n", path);
  }
  return 0;
}

}  // namespace

std::string migration_file_name(std::string_view description) {
  std::string name(description);
  for (auto& c : name) {
    if (c == ' ' || c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return name;
}

CommandResult run_migrate(const MigrateOptions& o, const std::optional<std::string>& database_url) {
  Interval range{0, CURRENT_VERSION};
  std::int32_t recorded = 0;
  if (o.version) {
    if (*o.version < 1 || *o.version > CURRENT_VERSION) {
      fmt::print(stderr, "Version {} is out of range. Valid versions: 1..{}\n", *o.version, CURRENT_VERSION);
      return 1;
    }
    range = {*o.version - 1, *o.version};
  } else if (o.pending) {
    QEL_TRY_ASSIGN(recorded, read_recorded_version(database_url));
    range = {recorded, CURRENT_VERSION};
  } else {
    range = {o.from.value_or(0), o.to.value_or(CURRENT_VERSION)};
  }

  if (!o.version && range.from >= range.to) {
    if (o.pending) {
      fmt::print("Schema is up to date (version {}).\n", recorded);
    } else {
      fmt::print(stderr, "No migrations in range ({}, {}].\n", range.from, range.to);
    }
    return 0;
  }

  auto entries = migrations::sql_in_range(range.from, range.to);
  if (entries.empty()) {
    fmt::print("No migrations matched the selected range.\n");
    return 0;
  }

  if (o.sql) {
    for (const auto& e : entries) fmt::print("-- Migration V{}: {}\n{}\n\n", e.version, e.description, e.sql);
    return 0;
  }
  if (o.extract_to) return extract(entries, *o.extract_to);

  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, migration_pool_options()));
  if (auto r = migrations::run(*pool); !r) return Err{CommandError::model(r.error())};
  fmt::print("Migrations applied successfully.\n");
  return 0;
}

}  // namespace qel::cli
