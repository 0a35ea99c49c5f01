// The database URL and the pools that commands open.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "command_error.h"
#include "db/pool.h"

namespace qel::cli {

// The database URL a command line names: the option's value, else the
// environment's. An empty or blank value, or a bare scheme ("postgresql://"),
// counts as not given: libpq would fill it from its own defaults and reach
// whatever database they name.
std::optional<std::string> choose_database_url(const std::optional<std::string>& option,
                                               const std::optional<std::string>& environment);

// The URL, or the error every database command reports without one.
Result<std::string, CommandError> require_database_url(const std::optional<std::string>& database_url);

// Pool settings by purpose.
db::PoolOptions command_pool_options();   // job, queue, cron, storage, dlq, batch-ops
db::PoolOptions version_read_pool_options();  // migrate --pending
db::PoolOptions migration_pool_options();     // migrate, applying

// Opens a pool; its first session is opened at once.
Result<std::shared_ptr<db::Pool>, CommandError> open_pool(const std::string& url, const db::PoolOptions& options);

// The pool a job or queue command runs its operations on: the URL checked
// and the command pool opened.
Result<std::shared_ptr<db::Pool>, CommandError> open_command_pool(const std::optional<std::string>& database_url);

// The session a job, queue, cron, storage, dlq or batch-ops command runs its
// operation on: the URL checked, the command pool opened, one session
// borrowed (it keeps its pool alive).
Result<db::PooledConnection, CommandError> open_command_session(const std::optional<std::string>& database_url);

}  // namespace qel::cli
