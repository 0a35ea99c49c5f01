#include "routing/routing.h"

#include <array>

#include "db/connection.h"

namespace qel::routing {
namespace {

// The lock on the view qel.jobs comes before the routing lock: a producer's
// INSERT INTO qel.jobs holds the view and then takes the routing lock in its
// trigger, and a transition step locks the view before the routing lock too,
// so no two of them wait on each other. LOCK TABLE takes it without planning
// the view, whose expansion over every substrate partition cost a new session
// about a hundred milliseconds (and twenty on every later use).
constexpr std::string_view kLockView = "LOCK TABLE \"qel\".\"jobs\" IN ACCESS SHARE MODE";
constexpr std::string_view kLockRouting =
    "SELECT pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0))";
// LOCK TABLE needs a transaction block, which a batch sent on a bare session
// is not; there both locks are taken from a block of code, whose statements
// are not at the top level and so may lock.
constexpr std::string_view kTakeLocksBare =
    "DO $$BEGIN LOCK TABLE \"qel\".\"jobs\" IN ACCESS SHARE MODE; "
    "PERFORM pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0)); END$$";

// A statement of its own, after the locks, so that its snapshot sees every
// step that committed before them.
constexpr std::string_view kReadRouting =
    "SELECT (SELECT schema_name FROM qel.runtime_storage_backends WHERE backend = 'queue_storage') AS schema_name, "
    "COALESCE((SELECT state = 'mixed_transition' FROM qel.storage_transition_state WHERE singleton), false) AS mixed";

const db::Params kNone;
const std::array<db::Statement, 3> kInTransaction = {
    db::Statement{kLockView, &kNone}, db::Statement{kLockRouting, &kNone}, db::Statement{kReadRouting, &kNone}};
const std::array<db::Statement, 2> kBare = {db::Statement{kTakeLocksBare, &kNone},
                                                              db::Statement{kReadRouting, &kNone}};

ModelResult<Engine> decode(const db::QueryResult& routing);

ModelResult<Engine> engine_from_all(std::span<db::DbResult<db::QueryResult>> outcomes) {
  for (auto& outcome : outcomes) {
    if (!outcome) return Err{ModelError::from_database_error(outcome.error())};
  }
  return decode(*outcomes.back());
}

ModelResult<Engine> decode(const db::QueryResult& routing) {
  QEL_TRY_DB_ASSIGN(auto row, routing.first());
  QEL_TRY_DB_ASSIGN(auto schema, row.get<std::optional<std::string>>("schema_name"));
  Engine engine;
  QEL_TRY_DB_ASSIGN(engine.mixed, row.get<bool>("mixed"));
  if (schema) {
    QEL_TRY_ASSIGN(auto storage, queue_storage::QueueStorage::for_schema(std::move(*schema)));
    engine.queue_storage.emplace(std::move(storage));
  }
  return engine;
}

}  // namespace

ModelResult<EngineTransaction> begin_on_engine(db::Pool& pool) {
  std::vector<db::DbResult<db::QueryResult>> outcomes;
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin_together(pool, kInTransaction, outcomes));
  QEL_TRY_ASSIGN(auto engine, engine_from_all(outcomes));
  return EngineTransaction{std::move(tx), std::move(engine)};
}

ModelResult<EngineTransaction> begin_on_engine(db::Connection& session) {
  std::vector<db::DbResult<db::QueryResult>> outcomes;
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin_together(session, kInTransaction, outcomes));
  QEL_TRY_ASSIGN(auto engine, engine_from_all(outcomes));
  return EngineTransaction{std::move(tx), std::move(engine)};
}

ModelResult<Engine> decide_engine(db::Executor& db) {
  // A session inside a transaction is not idle; a transaction not yet begun
  // is, and the bare form serves it as well.
  auto outcomes = db.query_together(db.session().is_idle() ? std::span<const db::Statement>(kBare)
                                                           : std::span<const db::Statement>(kInTransaction));
  return engine_from_all(outcomes);
}

}  // namespace qel::routing
