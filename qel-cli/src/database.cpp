/*
 * Decides which database URL counts as given and opens pools on it. A session request passes
 * through require_database_url, then open_pool with the command settings, then acquire; the first
 * failure ends the chain as a CommandError. Choosing and requiring a URL share one test,
 * names_a_database, so a URL that was chosen is also accepted later.
 */
#include "database.h"

#include <string_view>

namespace qel::cli {
namespace {
// The pools for the different purposes share these timeouts and differ only in max_connections.
db::PoolOptions with_max(size_t max) {
  db::PoolOptions o;
  o.max_connections = max;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}
bool names_a_database(const std::optional<std::string>& url) {
  if (!url) return false;
  std::string_view v = *url;
  const auto first = v.find_first_not_of(" \t\r\n\f\v");
  if (first == std::string_view::npos) return false;
  // A non-blank character exists here, so the second search succeeds too: for "  ab " first is 2
  // and the last is 3, giving 2 characters. Only this local view is trimmed, not the URL that
  // callers return.
  v = v.substr(first, v.find_last_not_of(" \t\r\n\f\v") - first + 1);
  return v != "postgresql://" && v != "postgres://";
}

}  // namespace

std::optional<std::string> choose_database_url(const std::optional<std::string>& option,
                                               const std::optional<std::string>& environment) {
  // A blank option falls through to the environment's value instead of hiding it.
  if (names_a_database(option)) return option;
  if (names_a_database(environment)) return environment;
  return std::nullopt;
}

Result<std::string, CommandError> require_database_url(const std::optional<std::string>& database_url) {
  if (!names_a_database(database_url)) {
    return Err{CommandError::message(
        "DATABASE_URL is required for this command. Set --database-url or DATABASE_URL env var.")};
  }
  return *database_url;
}

db::PoolOptions command_pool_options() { return with_max(4); }
db::PoolOptions version_read_pool_options() { return with_max(2); }
db::PoolOptions migration_pool_options() { return with_max(1); }

Result<std::shared_ptr<db::Pool>, CommandError> open_pool(const std::string& url, const db::PoolOptions& options) {
  auto pool = db::Pool::open(url, options);
  if (!pool) return Err{CommandError::database(pool.error())};
  return std::move(pool).value();
}

Result<std::shared_ptr<db::Pool>, CommandError> open_command_pool(const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto url, require_database_url(database_url));
  return open_pool(url, command_pool_options());
}

Result<db::PooledConnection, CommandError> open_command_session(const std::optional<std::string>& database_url) {
  QEL_TRY_ASSIGN(auto pool, open_command_pool(database_url));
  auto conn = pool->acquire();
  if (!conn) return Err{CommandError::database(conn.error())};
  return std::move(conn).value();
}

}  // namespace qel::cli
