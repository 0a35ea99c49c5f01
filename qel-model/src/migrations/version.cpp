/*
 * Works out which schema version a database is at, telling histories in the current numbering from
 * older ones. Both readers of the shared schema go through resolve_version, which probes for the
 * schema and its version table, takes the highest recorded version, and then looks for a marker
 * table that shows which numbering applies. Only the normalizing form writes, and it changes
 * nothing but rows of qel.schema_version. The admin schema is read separately, without the marker
 * check.
 */
#include "migrations/version.h"

#include "db/transaction.h"
#include "migrations/catalogue.h"
#include "util/log.h"

namespace qel::migrations {
namespace {

auto logger() { return log::target("qel_model::migrations"); }

// Whether qel.<name> exists as a table (or view, as information_schema counts
// them). Read from the catalogue rather than information_schema, which hides
// tables the role has no privilege on.
ModelResult<bool> qel_table_exists(db::Connection& conn, const std::string& name) {
  QEL_TRY_DB_ASSIGN(bool exists,
                    conn.query_scalar<bool>(
                        "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                        "c.relnamespace WHERE n.nspname = 'qel' AND c.relname = $1 AND c.relkind IN ('r', 'p', 'v', 'f'))",
                        db::Params().add(name)));
  return exists;
}

// Version 43 is accepted when every substrate with a cursor-authority table
// reports the authority "columns".
ModelResult<bool> newer_version_compatible(db::Connection& conn) {
  // quote_ident lets each name be spliced into the next query, because a schema name cannot be a
  // bound parameter. If no schema has such a table, the loop does not run and the answer is true.
  QEL_TRY_DB_ASSIGN(auto schemas,
                    conn.query("SELECT quote_ident(n.nspname) FROM pg_namespace AS n JOIN pg_class AS c ON "
                               "c.relnamespace = n.oid WHERE c.relname = 'ring_cursor_authority' AND c.relkind IN "
                               "('r', 'p') ORDER BY n.nspname"));
  for (int i = 0; i < schemas.rows(); ++i) {
    QEL_TRY_DB_ASSIGN(auto schema, schemas.row(i).get<std::string>(0));
    QEL_TRY_DB_ASSIGN(auto authority,
                      conn.query("SELECT authority FROM " + schema + ".ring_cursor_authority WHERE singleton"));
    // A missing singleton row counts as incompatible, and so does a NULL authority below.
    if (authority.empty()) return false;
    QEL_TRY_DB_ASSIGN(auto value, authority.row(0).get<std::optional<std::string>>(0));
    if (value != std::optional<std::string>("columns")) return false;
  }
  return true;
}

// Renumbers a history written by older releases (two higher per version), in
// one transaction so that a failure half-way leaves the history as it was.
std::int32_t legacy_target(std::int32_t recorded) { return recorded > 5 ? 4 : recorded - 2; }

ModelResult<std::int32_t> normalize_legacy(db::Connection& conn, std::int32_t recorded) {
  // Recorded 3, 4 and 5 become 1, 2 and 3, and anything higher becomes 4. For a recorded 5, the
  // rows from 3 up are deleted and entries 1 to 3 inserted from the catalogue, leaving existing
  // rows 1 and 2 untouched.
  const std::int32_t normalized = legacy_target(recorded);
  logger()->info("Normalizing legacy version numbering old_version={} new_version={}", recorded, normalized);
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin(conn));
  QEL_TRY_DB(tx.execute("DELETE FROM qel.schema_version WHERE version >= 3"));
  for (const auto& m : MIGRATIONS()) {
    // Stopping at the first higher version relies on the catalogue's ascending order.
    if (m.version > normalized) break;
    QEL_TRY_DB(tx.execute(
        "INSERT INTO qel.schema_version (version, description) VALUES ($1, $2) ON CONFLICT (version) DO NOTHING",
        db::Params().add(m.version).add(m.description)));
  }
  QEL_TRY_DB(tx.commit());
  return normalized;
}

ModelResult<std::int32_t> resolve_version(db::Connection& conn, bool normalize) {
  QEL_TRY_DB_ASSIGN(bool has_schema,
                    conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM pg_namespace WHERE nspname = 'qel')"));
  if (!has_schema) return 0;

  QEL_TRY_ASSIGN(bool has_table, qel_table_exists(conn, "schema_version"));
  if (!has_table) return 0;

  // MAX over an empty table still returns one row, holding NULL, so the value is read as optional
  // and becomes 0.
  QEL_TRY_DB_ASSIGN(auto max, conn.query_scalar<std::optional<std::int32_t>>("SELECT MAX(version) FROM qel.schema_version"));
  const std::int32_t v = max.value_or(0);

  if (v > CURRENT_VERSION) {
    // With 40 as the current version, 41, 42 and 44 are refused outright, while 43 still has to
    // pass the authority check.
    if (v == kForwardCompatibleVersion) {
      QEL_TRY_ASSIGN(bool compatible, newer_version_compatible(conn));
      if (compatible) return v;
    }
    logger()->error(
        "This Qel binary is too old for the database schema; upgrade Qel before retrying schema_version={} "
        "supported_schema_version={}",
        v, CURRENT_VERSION);
    return Err{ModelError(ModelError::SchemaNotMigrated{CURRENT_VERSION, v})};
  }

  if (v == 1) return 1;
  if (v >= 2) {
    // Versions 2 and 3 look for runtime_instances, 4 and above for queue_state_counts. If the
    // table exists, the recorded number is taken as it stands.
    QEL_TRY_ASSIGN(bool marker, qel_table_exists(conn, v <= 3 ? "runtime_instances" : "queue_state_counts"));
    if (marker) return v;
  }

  QEL_TRY_DB_ASSIGN(bool has_six,
                    conn.query_scalar<bool>("SELECT EXISTS(SELECT 1 FROM qel.schema_version WHERE version >= 6)"));
  // Reached with 0, or with 2 and above when the marker is absent. 0 and 2 are returned unchanged;
  // 3 and above count as legacy.
  const bool legacy = has_six || v == 3 || v == 4 || v == 5;
  if (!legacy) return v;
  if (!normalize) return legacy_target(v);
  return normalize_legacy(conn, v);
}

}  // namespace

ModelResult<std::int32_t> admin_version(db::Connection& conn) {
  // Probed first because selecting from a missing table is a server error, not an empty result.
  QEL_TRY_DB_ASSIGN(bool has_table,
                    conn.query_scalar<bool>(
                        "SELECT EXISTS(SELECT 1 FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = "
                        "c.relnamespace WHERE n.nspname = 'qel_admin' AND c.relname = 'schema_version' AND c.relkind "
                        "IN ('r', 'p'))"));
  if (!has_table) return 0;
  QEL_TRY_DB_ASSIGN(auto max,
                    conn.query_scalar<std::optional<std::int32_t>>("SELECT MAX(version) FROM qel_admin.schema_version"));
  return max.value_or(0);
}

// This form may delete and insert history rows, so run() calls it while holding the advisory lock.
ModelResult<std::int32_t> current_version(db::Connection& conn) { return resolve_version(conn, true); }
ModelResult<std::int32_t> read_version(db::Connection& conn) { return resolve_version(conn, false); }

}  // namespace qel::migrations
