#include "routing/routing.h"

#include <array>

#include "db/connection.h"

namespace qel::routing {
namespace {

// The view is named so that its lock is taken while the statement is
// planned, before the routing lock: a producer's INSERT INTO qel.jobs holds
// the view and then takes the routing lock in its trigger, and a transition
// step locks the view before the routing lock too, so no two of them wait
// on each other. The subquery reads nothing.
constexpr std::string_view kTakeLocks =
    "SELECT pg_advisory_xact_lock_shared(hashtextextended('qel.storage_transition.routing', 0)) "
    "WHERE NOT EXISTS (SELECT FROM \"qel\".\"jobs\" WHERE false)";

// A statement of its own, after the locks, so that its snapshot sees every
// step that committed before them.
constexpr std::string_view kReadRouting =
    "SELECT (SELECT schema_name FROM qel.runtime_storage_backends WHERE backend = 'queue_storage') AS schema_name, "
    "COALESCE((SELECT state = 'mixed_transition' FROM qel.storage_transition_state WHERE singleton), false) AS mixed";

const db::Params kNone;
const std::array<db::Statement, kDecisionStatements> kDecision = {db::Statement{kTakeLocks, &kNone},
                                                                  db::Statement{kReadRouting, &kNone}};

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

std::span<const db::Statement> decision_statements() { return kDecision; }

ModelResult<Engine> engine_from(std::span<db::DbResult<db::QueryResult>> outcomes) {
  for (std::size_t i = 0; i < kDecisionStatements; ++i) {
    if (!outcomes[i]) return Err{ModelError::from_database_error(outcomes[i].error())};
  }
  return decode(*outcomes[kDecisionStatements - 1]);
}

ModelResult<EngineTransaction> begin_on_engine(db::Pool& pool) {
  std::vector<db::DbResult<db::QueryResult>> outcomes;
  QEL_TRY_DB_ASSIGN(auto tx, db::Transaction::begin_together(pool, kDecision, outcomes));
  QEL_TRY_ASSIGN(auto engine, engine_from(outcomes));
  return EngineTransaction{std::move(tx), std::move(engine)};
}

ModelResult<Engine> decide_engine(db::Executor& db) {
  auto outcomes = db.query_together(kDecision);
  return engine_from(outcomes);
}

}  // namespace qel::routing
