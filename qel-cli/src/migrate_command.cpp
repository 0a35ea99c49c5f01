/*
 * Picks a range of the shared migrations and, where it applies, one of the program's own, then
 * prints them, writes them to files or applies migrations. The ranges decide what is printed or
 * extracted and whether there is anything to do; the apply step hands migrations::run nothing but
 * the pool. Printing and extracting need a database only with --pending, which reads the recorded
 * versions first.
 */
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

// Excludes from and includes to, so {2, 3} selects version 3 alone and equal ends select nothing.
struct Interval {
  std::int32_t from;
  std::int32_t to;
};

struct Recorded {
  std::int32_t shared = 0;
  std::int32_t admin = 0;
};

// The recorded versions of both histories, read without the migration lock;
// never writes.
Result<Recorded, CommandError> read_recorded_versions(const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  QEL_TRY_ASSIGN(auto pool, open_pool(url, version_read_pool_options()));
  auto conn = pool->acquire();
  if (!conn) return Err{CommandError::database(conn.error())};
  auto version = migrations::read_version(conn->get());
  if (!version) return Err{CommandError::model(version.error())};
  auto admin = migrations::admin_version(conn->get());
  if (!admin) return Err{CommandError::model(admin.error())};
  return Recorded{*version, *admin};
}

// Writes one file per entry, replacing a file of the same name. The first failure ends the run,
// and files written before it stay.
CommandResult extract(const std::vector<migrations::RangeEntry>& entries, const std::string& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Err{CommandError::filesystem(ec, dir)};
  for (const auto& e : entries) {
    std::string path = fmt::format("{}/{}V{}__{}.sql", dir, e.prefix, e.version, migration_file_name(e.description));
    // Streams do not say why they failed, so the reason is taken from errno. Clearing it keeps an
    // older error from being blamed on this file; if it is still 0 after a failure, EIO stands in.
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
    // A NUL is replaced too, since it would end the path early when passed on as a C string. "add
    // a/b index" becomes "add_a_b_index".
    if (c == ' ' || c == '/' || c == '\\' || c == '\0') c = '_';
  }
  return name;
}

CommandResult run_migrate(const MigrateOptions& o, const std::optional<std::string>& database_url) {
  const auto& admin_history = migrations::admin_history();
  Interval range{0, CURRENT_VERSION};
  // The program's own schema follows the shared catalogue whenever the whole
  // of it is asked for; --version, --from and --to number shared versions
  // only, so they leave it out.
  std::optional<Interval> admin_range = Interval{0, admin_history.current_version};
  Recorded recorded;
  // The first match wins: --version overrides --pending, which overrides --from and --to.
  if (o.version) {
    if (*o.version < 1 || *o.version > CURRENT_VERSION) {
      fmt::print(stderr, "Version {} is out of range. Valid versions: 1..{}\n", *o.version, CURRENT_VERSION);
      return 1;
    }
    range = {*o.version - 1, *o.version};
    admin_range.reset();
  } else if (o.pending) {
    QEL_TRY_ASSIGN(recorded, read_recorded_versions(database_url));
    range = {recorded.shared, CURRENT_VERSION};
    admin_range = Interval{recorded.admin, admin_history.current_version};
  } else {
    range = {o.from.value_or(0), o.to.value_or(CURRENT_VERSION)};
    if (o.from || o.to) admin_range.reset();
  }

  // The program's own schema can lag while the shared one is current, and then the command must go
  // on. A recorded version above CURRENT_VERSION also leaves an empty range and counts as up to
  // date.
  const bool admin_pending = admin_range && admin_range->from < admin_range->to;
  if (!o.version && range.from >= range.to && !admin_pending) {
    if (o.pending) {
      fmt::print("Schema is up to date (version {}).\n", recorded.shared);
    } else {
      fmt::print(stderr, "No migrations in range ({}, {}].\n", range.from, range.to);
    }
    return 0;
  }

  auto entries = migrations::sql_in_range(range.from, range.to);
  if (admin_pending) {
    // Own entries go after the shared ones, and both output modes keep that order.
    auto own = migrations::sql_in_range(admin_history, admin_range->from, admin_range->to);
    entries.insert(entries.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
  }
  // --from and --to are not checked against the catalogue, so even a range that is not empty may
  // select nothing.
  if (entries.empty()) {
    fmt::print("No migrations matched the selected range.\n");
    return 0;
  }

  // Printing is tested first, so with both options given no files are written.
  if (o.sql) {
    for (const auto& e : entries) {
      fmt::print("-- Migration {}V{}: {}\n{}\n\n", e.prefix, e.version, e.description, e.sql);
    }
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
