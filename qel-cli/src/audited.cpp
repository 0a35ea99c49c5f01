/*
 * Gives a command its row in the audit trail. Both entry points first ask trail_pool for a pool,
 * and a null pool means no row while the command's own result stands. run_audited opens its record
 * before the command and closes it with the outcome, whereas record_after is handed a finished
 * result and writes one complete row.
 */
#include "audited.h"

#include "audit/audit.h"
#include "database.h"
#include "util/log.h"

namespace qel::cli {
namespace {

// The pool the audit row's follow-ups use, when the trail exists.
std::shared_ptr<db::Pool> trail_pool(const std::optional<std::string>& database_url) {
  // Each failure on the way collapses to null, so a caller cannot tell a missing URL from a
  // missing trail.
  if (!database_url) return nullptr;
  auto pool = open_pool(*database_url, command_pool_options());
  if (!pool) return nullptr;
  auto conn = (*pool)->acquire();
  if (!conn) return nullptr;
  auto available = audit::available(conn->get());
  if (!available || !*available) return nullptr;
  return *pool;
}

std::string failure_of(const CommandResult& result) {
  return result ? "exit status " + std::to_string(*result) : result.error().debug;
}

}  // namespace

CommandResult run_audited(const std::optional<std::string>& database_url, const std::string& action, Json target,
                          const std::function<CommandResult()>& run) {
  auto pool = trail_pool(database_url);
  if (!pool) return run();
  // Must exist before run(), because the row belongs to the command's first committed transaction.
  audit::ActionRecord record(audit::Actor::os_user(), action, std::move(target));
  auto result = run();
  if (result && *result == 0) {
    record.succeeded(*pool, std::nullopt);
  } else {
    record.failed(*pool, failure_of(result));
  }
  return result;
}

void record_after(const std::optional<std::string>& database_url, const std::string& action, Json target,
                  const CommandResult& result) {
  // Looked up only now, so a trail the command has just created is found.
  auto pool = trail_pool(database_url);
  if (!pool) return;
  const bool ok = result && *result == 0;
  audit::Entry entry{action, std::move(target), std::nullopt, ok ? audit::Outcome::Ok : audit::Outcome::Failed,
                     ok ? std::nullopt : std::optional<std::string>(failure_of(result))};
  if (auto written = audit::write(*pool, audit::Actor::os_user(), entry); !written) {
    log::target("qel")->warn("audit row not written action={} error={}", action, written.error().message());
  }
}

}  // namespace qel::cli
