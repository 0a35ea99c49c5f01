/*
 * Installs a queue-storage substrate into a schema and, on request, drops the schema's old
 * contents first. A reset passes a check by name, then a check against the database that shares
 * one transaction with the drop, so what was checked still holds when the schema goes. That
 * transaction commits before the install begins, so an install that fails after a reset does not
 * bring the old substrate back. The steps run in a fixed order, and the first failure ends the
 * request.
 */
#include "storage/substrate_reset.h"

#include <fmt/format.h>

#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "storage/transition.h"
#include "util/log.h"

namespace qel::storage {
namespace {

auto logger() { return log::target("qel_model::storage"); }

using log::elapsed_ms;

// The share lock makes any update of the state row wait until this transaction ends, while other
// share lockers may proceed.
constexpr const char* kLockStateSql = "SELECT 1 FROM qel.storage_transition_state FOR SHARE";

// What routing names as the live substrate: the SQL side's answer (state row
// first) and the marker row the program reads.
constexpr const char* kActiveSql =
    "SELECT qel.active_queue_storage_schema() AS by_state,"
    " (SELECT schema_name FROM qel.runtime_storage_backends WHERE backend = 'queue_storage') AS by_marker";

// A substrate is recognised by the tables the enter gate probes.
constexpr const char* kSchemaKindSql =
    "SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = $1) AS present,"
    " to_regclass(format('%I.%I', $1::text, 'queue_ring_state')) IS NOT NULL"
    " AND to_regclass(format('%I.%I', $1::text, 'ready_entries')) IS NOT NULL"
    " AND to_regclass(format('%I.%I', $1::text, 'leases')) IS NOT NULL AS substrate";

// The schema name fills both places marked {0}, so the reason passed in continues the sentence
// that begins with the schema.
std::string refusal(const std::string& schema, const std::string& why) {
  return fmt::format("Refusing to DROP SCHEMA {0} CASCADE \xE2\x80\x94 schema '{0}' {1}", schema, why);
}

}  // namespace

// Needs no database, so a request can be turned down before any session is borrowed. An empty
// result means only that the name is not reserved; the schema may still be refused for what it
// holds.
std::optional<std::string> reset_refusal_by_name(const std::string& schema) {
  if (schema == "qel") {
    return refusal(schema,
                   "is the default migration-owned queue-storage substrate and also contains the canonical migration "
                   "tables (schema_version, runtime_instances, storage_transition_state, etc.). Use --schema <other> "
                   "for a throwaway substrate, or 'qel storage abort' to rewind an in-flight transition.");
  }
  if (schema == "public") {
    return refusal(schema, "is PostgreSQL's default schema, not a queue-storage substrate. Use --schema <other> for "
                           "a throwaway substrate.");
  }
  return std::nullopt;
}

// Has three outcomes: an error when a read failed, a text when the reset is refused, and an empty
// optional when it may go ahead. It must run in the transaction that then drops the schema,
// because the lock it takes ends with that transaction.
ModelResult<std::optional<std::string>> substrate_reset_refusal(db::Executor& tx, const std::string& schema) {
  using Refusal = std::optional<std::string>;
  if (auto by_name = reset_refusal_by_name(schema)) return by_name;
  // Locks before the reads below, so the status they see cannot be changed by an update of that
  // row between this check and the drop.
  QEL_TRY_DB(tx.query(kLockStateSql));
  QEL_TRY_ASSIGN(auto status, storage::status(tx));

  QEL_TRY_DB_ASSIGN(auto active_result, tx.query(kActiveSql));
  QEL_TRY_DB_ASSIGN(auto active, active_result.first());
  QEL_TRY_DB_ASSIGN(auto by_state, active.get<std::optional<std::string>>("by_state"));
  QEL_TRY_DB_ASSIGN(auto by_marker, active.get<std::optional<std::string>>("by_marker"));
  // A match with either source is enough to refuse, so a state row and a marker that disagree
  // protect both schemas. An empty optional never equals a name.
  if (by_state == schema || by_marker == schema) {
    return Refusal(refusal(schema, "is the active queue-storage substrate and holds live queue-storage work."));
  }
  // Covers a schema that is prepared but not yet active, which the test above lets through.
  if (status.prepared_queue_storage_schema() == schema) {
    return Refusal(refusal(schema, fmt::format("is the substrate the storage transition targets (state '{}'). Use "
                                               "'qel storage abort' to rewind the transition first, or --schema "
                                               "<other> for a throwaway substrate.",
                                               status.state)));
  }

  QEL_TRY_DB_ASSIGN(auto kind_result, tx.query(kSchemaKindSql, db::Params().add(schema)));
  QEL_TRY_DB_ASSIGN(auto kind, kind_result.first());
  QEL_TRY_DB_ASSIGN(const bool present, kind.get<bool>("present"));
  QEL_TRY_DB_ASSIGN(const bool substrate, kind.get<bool>("substrate"));
  // An absent schema passes, so a reset also works on a first install. One that is present with
  // only two of the three probed tables is refused, which keeps a mistyped name from dropping
  // unrelated data.
  if (present && !substrate) {
    return Refusal(refusal(schema, "exists but is not a queue-storage substrate; --reset only drops a substrate."));
  }
  return Refusal{};
}

namespace {

using InstallResult = Result<void, SubstrateInstallFailure>;

InstallResult failed(SubstrateInstallFailure failure) { return Err{std::move(failure)}; }

// Check, drop and commit happen in one transaction, and each failure returns before the commit.
InstallResult drop_for_reset(db::Pool& pool, const queue_storage::QueueStorage& target) {
  auto tx = db::Transaction::begin(pool);
  if (!tx) return failed({std::move(tx).error()});
  auto refused = substrate_reset_refusal(*tx, target.schema());
  if (!refused) return failed({std::move(refused).error()});
  // The outer layer is the result of the check, the inner one the optional refusal; the second
  // star takes out the text.
  if (*refused) return failed({std::move(**refused)});
  if (auto dropped = target.drop_schema(*tx); !dropped) return failed({std::move(dropped).error()});
  if (auto committed = tx->commit(); !committed) return failed({std::move(committed).error()});
  return {};
}

// The relations the substrate's schema holds after an install.
ModelResult<std::int64_t> count_tables(db::Pool& pool, const std::string& schema) {
  QEL_TRY_DB_ASSIGN(auto conn, pool.acquire());
  // Counts ordinary and partitioned tables, each partition as a table of its own; indexes,
  // sequences and views are left out.
  QEL_TRY_DB_ASSIGN(const auto tables,
                    conn->query_scalar<std::int64_t>(
                        "SELECT count(*)::bigint FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace "
                        "WHERE n.nspname = $1 AND c.relkind IN ('r', 'p')",
                        db::Params().add(schema)));
  return tables;
}

// Logs each step as it begins or ends, with how long it took: an install on
// a large substrate waits for its lock and copies rows, and its operator
// wants to see that it is under way. A refusal before anything changed
// logs nothing: its error says it all.
InstallResult install_steps(db::Pool& pool, const SubstrateInstall& request) {
  // The same name test runs again inside the drop's transaction. Here it comes first so that a
  // reserved name fails before anything else is tried.
  if (request.reset) {
    if (auto refused = reset_refusal_by_name(request.schema)) return failed({std::move(*refused)});
  }
  queue_storage::QueueStorageConfig config;
  config.schema = request.schema;
  config.queue_slot_count = request.queue_slot_count;
  config.lease_slot_count = request.lease_slot_count;
  // The target is built before the drop, so a configuration that create rejects costs no existing
  // schema.
  auto target = queue_storage::QueueStorage::create(config);
  if (!target) return failed({std::move(target).error()});
  if (request.reset) {
    const auto started = std::chrono::steady_clock::now();
    if (auto dropped = drop_for_reset(pool, *target); !dropped) return dropped;
    logger()->info("Dropped substrate schema for the reset schema={} elapsed_ms={}", request.schema,
                   elapsed_ms(started));
  }
  logger()->info("Installing queue-storage substrate schema={} queue_slot_count={} lease_slot_count={} reset={}",
                 request.schema, request.queue_slot_count, request.lease_slot_count, request.reset);
  if (auto installed = target->prepare_schema(pool); !installed) {
    // Passes on whether a reset was asked for: at this point its drop has been committed, so the
    // failure can tell that the old schema is already gone.
    return failed({std::move(installed).error(), request.reset});
  }
  return {};
}

}  // namespace

InstallResult install_substrate(db::Pool& pool, const SubstrateInstall& request) {
  // The time logged at the end spans the reset, the install and the table count, while the drop's
  // own message covers the drop alone.
  const auto started = std::chrono::steady_clock::now();
  QEL_TRY(install_steps(pool, request));
  // The count is for the operator's eyes only: failing to read it fails nothing.
  auto tables = count_tables(pool, request.schema);
  logger()->info("Installed queue-storage substrate schema={} tables={} elapsed_ms={}", request.schema,
                 tables ? std::to_string(*tables) : std::string("unknown"), elapsed_ms(started));
  return {};
}

}  // namespace qel::storage
