#include "migrations/run.h"

#include "migrations/catalogue.h"
#include "migrations/version.h"
#include "util/log.h"

namespace qel::migrations {
namespace {

auto logger() { return log::target("qel_model::migrations"); }

// One simple-query text: the server runs it as one implicit transaction, so
// a failing step leaves nothing of itself. Its error is reported as the
// server's own, whatever the SQLSTATE: a unique violation inside a migration
// is no conflict of the caller's.
ModelResult<void> apply_entry(db::Connection& conn, const History& history, const Migration& m) {
  // The shared catalogue's lines keep their plain form.
  const std::string which = history.label_prefix.empty() ? "" : std::string(history.schema) + " ";
  logger()->info("Applying {}migration version={} description={}", which, m.version, m.description);
  for (auto step : m.sql) {
    if (auto r = conn.batch(step); !r) return Err{ModelError(ModelError::Database{std::move(r).error()})};
  }
  logger()->info("{}igration applied version={}", which.empty() ? "M" : which + "m", m.version);
  return {};
}

// The program's own schema, after the shared catalogue. A newer history
// (a later release ran here) is left alone: its tables only grow.
ModelResult<void> apply_admin(db::Connection& conn) {
  const History& history = admin_history();
  QEL_TRY_ASSIGN(std::int32_t recorded, admin_version(conn));
  if (recorded >= history.current_version) {
    logger()->info("Schema {} is up to date version={}", history.schema, recorded);
    return {};
  }
  for (const auto& m : history.entries) {
    if (m.version > recorded) QEL_TRY(apply_entry(conn, history, m));
  }
  return {};
}

ModelResult<void> apply_pending(db::Connection& conn) {
  QEL_TRY_DB_ASSIGN(bool has_schema,
                    conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname = 'qel')"));
  std::int32_t recorded = 0;
  if (has_schema) {
    QEL_TRY_ASSIGN(recorded, current_version(conn));
  }

  if (recorded > CURRENT_VERSION) {
    logger()->info(
        "Schema is newer but forward-compatible; no migrations to apply schema_version={} supported_schema_version={}",
        recorded, CURRENT_VERSION);
  } else if (recorded == CURRENT_VERSION) {
    logger()->info("Schema is up to date version={}", recorded);
  } else {
    for (const auto& m : MIGRATIONS()) {
      if (m.version > recorded) QEL_TRY(apply_entry(conn, shared_history(), m));
    }
  }

  QEL_TRY(apply_admin(conn));

  QEL_TRY_DB_ASSIGN(bool has_refresh,
                    conn.query_scalar<bool>(
                        "SELECT EXISTS(SELECT 1 FROM pg_proc WHERE proname = 'refresh_admin_metadata' AND "
                        "pronamespace = (SELECT oid FROM pg_namespace WHERE nspname = 'qel'))"));
  if (has_refresh) {
    auto refreshed =
        conn.batch("BEGIN; SET LOCAL statement_timeout = '5s'; SELECT qel.refresh_admin_metadata(); COMMIT;");
    if (!refreshed) {
      // The refresh is best effort, but a failure leaves its transaction
      // open and aborted; close it so that the unlock really runs.
      logger()->debug("admin metadata refresh failed: {}", refreshed.error().display());
      (void)conn.batch("ROLLBACK");
    }
  }
  return {};
}

}  // namespace

std::int64_t lock_key() {
  constexpr char kKey[] = "QEL_MIGR";
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(kKey[i]);
  return static_cast<std::int64_t>(v);
}

ModelResult<void> run(db::Pool& pool) {
  QEL_TRY_DB_ASSIGN(auto pooled, pool.acquire());
  db::Connection& conn = pooled.get();

  QEL_TRY_DB(conn.query("SELECT pg_advisory_lock($1)", db::Params().add(lock_key())));
  auto outcome = apply_pending(conn);
  (void)conn.query("SELECT pg_advisory_unlock($1)", db::Params().add(lock_key()));
  return outcome;
}

}  // namespace qel::migrations
