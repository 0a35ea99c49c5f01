#include "database.h"

namespace qel::cli {
namespace {
db::PoolOptions with_max(size_t max) {
  db::PoolOptions o;
  o.max_connections = max;
  o.min_connections = 0;
  o.acquire_timeout = std::chrono::seconds(30);
  o.idle_timeout = std::chrono::seconds(600);
  o.max_lifetime = std::chrono::seconds(1800);
  return o;
}
}  // namespace

Result<std::string, CommandError> require_database_url(const std::optional<std::string>& database_url) {
  if (!database_url) {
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

}  // namespace qel::cli
