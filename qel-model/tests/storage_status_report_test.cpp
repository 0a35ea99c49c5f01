// The storage readiness report against a migrated database: its blockers
// mirror the SQL gates, it reads the schema the gates read, and it answers
// while workers claim and enqueue.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "db/transaction.h"
#include "storage/status_report.h"
#include "test_database.h"

namespace qel::storage {
namespace {

using testing::TestDatabase;

// Compares the storage status report with the transition gates it describes, one test database per
// test. Tests move the state with prepare, enter_mixed_transition and finalize, in that order, and
// insert runtime rows by SQL to control their capability, role and age. A report is a snapshot, so
// tests take a new one after changing the database. Other tests check how the schema name is
// resolved, how failures surface, how history is written and which locks a report leaves behind.
const std::string kTargetMessage =
    "no live runtimes with transition_role=queue_storage_target are reporting; auto-role runtimes downgrade to "
    "drain-only after the routing flip";

// Reads a whole file below tests/sql of the source tree. A path that cannot be opened gives an
// empty string and no error here, so it shows only when later SQL needs what the fixture creates.
std::string fixture_text(const std::string& relative) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/qel-model/tests/sql/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

class StorageStatusReportTest : public ::testing::Test {
 protected:
  // Takes several statements separated by semicolons and uses the fixture's own connection unless
  // another is passed. The assertion returns from this helper only, so the calling test runs on
  // after a failure.
  void exec(const std::string& sql, db::Connection* on = nullptr) {
    auto r = (on ? on : conn.get())->batch(sql);
    // The text after << is evaluated only when the check fails, so error() is not called on a good
    // result.
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }
  // A runtime row as a worker writes it, last seen `seen_ago` before now.
  void add_runtime(const std::string& capability, const std::string& role, const std::string& seen_ago = "0 s",
                   const std::string& interval_ms = "1000") {
    // The arguments are spliced into the SQL text, so they must hold no quotes. The health flags
    // are fixed to a running worker's, which leaves age, interval, capability and role to decide
    // how the report treats the row. The interval is passed as text and lands as a bare number, so
    // a test can go up to the largest bigint.
    exec("INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at,"
         " snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader,"
         " storage_capability, transition_role) VALUES (gen_random_uuid(), 1, 'w', now() - interval '" + seen_ago +
         "', now() - interval '" + seen_ago + "', " + interval_ms + ", TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, '" +
         capability + "', '" + role + "')");
  }
  // A fatal assertion cannot be used in a function that returns a value. A failed report is
  // therefore recorded as a failure and replaced by an empty one, and the test's later checks run
  // against that.
  StorageStatusReport report() {
    auto r = status_report(*conn);
    EXPECT_TRUE(r.ok()) << r.error().debug();
    return r.ok() ? std::move(r).value() : StorageStatusReport{};
  }
  // The parse result is dereferenced unchecked, so details must be valid JSON.
  void prepare_queue_storage(const std::string& details = "{}") {
    auto prepared = prepare(*conn, "queue_storage", *RawJson::parse(details));
    ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  }

  // Members are destroyed in reverse order, so the connection closes before the database object
  // goes away. Keep db declared first; conn is also initialised from it.
  TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(StorageStatusReportTest, FreshDatabaseReportsEveryBlockerInOrder) {
  auto r = report();
  EXPECT_EQ(r.state, "canonical");
  EXPECT_FALSE(r.prepared_queue_storage_schema.has_value());
  EXPECT_FALSE(r.prepared_schema_ready);
  EXPECT_TRUE(r.live_runtime_capability_counts.empty());
  // Blockers are compared as an ordered list: state, then engine, then runtimes. The unready
  // schema is not among them, since with no queue-storage engine there is no schema to test.
  EXPECT_EQ(r.enter_mixed_transition_blockers,
            (std::vector<std::string>{"state is 'canonical' (expected 'prepared')",
                                      "prepared_engine is None (expected Some(\"queue_storage\"))", kTargetMessage}));
  // Finalizing asks for no target runtime, and a backlog of 0 adds no entry.
  EXPECT_EQ(r.finalize_blockers,
            (std::vector<std::string>{"state is 'canonical' (expected 'mixed_transition')",
                                      "prepared_engine is None (expected Some(\"queue_storage\"))"}));
  EXPECT_FALSE(r.can_enter_mixed_transition);
  EXPECT_FALSE(r.can_finalize);

  // Pins member order, indentation and the explicit nulls. Only the two timestamps vary between
  // runs, so they are taken from the report itself. The delimiter J is needed because the text
  // contains a closing parenthesis followed by a quote, which would end a plain raw string.
  const std::string expected = R"J({
  "current_engine": "canonical",
  "active_engine": "canonical",
  "prepared_engine": null,
  "state": "canonical",
  "transition_epoch": 0,
  "details": {},
  "entered_at": ")J" + format_rfc3339(r.entered_at) + R"J(",
  "updated_at": ")J" + format_rfc3339(r.updated_at) + R"J(",
  "finalized_at": null,
  "canonical_live_backlog": 0,
  "prepared_queue_storage_schema": null,
  "prepared_schema_ready": false,
  "live_runtime_capability_counts": {},
  "can_enter_mixed_transition": false,
  "enter_mixed_transition_blockers": [
    "state is 'canonical' (expected 'prepared')",
    "prepared_engine is None (expected Some(\"queue_storage\"))",
    "no live runtimes with transition_role=queue_storage_target are reporting; auto-role runtimes downgrade to drain-only after the routing flip"
  ],
  "can_finalize": false,
  "finalize_blockers": [
    "state is 'canonical' (expected 'mixed_transition')",
    "prepared_engine is None (expected Some(\"queue_storage\"))"
  ]
})J";
  EXPECT_EQ(r.serialize_pretty(), expected);
}

TEST_F(StorageStatusReportTest, PreparedWithALiveTargetCanEnter) {
  prepare_queue_storage();
  add_runtime("queue_storage", "queue_storage_target");
  add_runtime("canonical", "auto", "2 minutes");  // stale: counts for nothing
  auto r = report();
  // The details are an empty object, so the name falls back to "qel".
  EXPECT_EQ(r.prepared_queue_storage_schema, "qel");
  EXPECT_TRUE(r.prepared_schema_ready);
  EXPECT_EQ(dump_compact(r.serialize_capability_counts()), R"({"queue_storage":1})");
  EXPECT_TRUE(r.can_enter_mixed_transition) << ::testing::PrintToString(r.enter_mixed_transition_blockers);
  EXPECT_EQ(r.finalize_blockers, (std::vector<std::string>{"state is 'prepared' (expected 'mixed_transition')"}));

  add_runtime("canonical", "auto");
  add_runtime("canonical_drain_only", "canonical_drain");
  r = report();
  // Three runtimes are live now, but only the one with capability canonical blocks. The drain-only
  // one is counted below and does no harm to the gate.
  EXPECT_EQ(r.enter_mixed_transition_blockers, (std::vector<std::string>{"1 canonical-only runtime(s) are still live"}));
  EXPECT_EQ(dump_compact(r.serialize_capability_counts()),
            R"({"canonical":1,"canonical_drain_only":1,"queue_storage":1})");

  // a queue-storage runtime without the target role does not open the gate
  exec("DELETE FROM qel.runtime_instances; ");
  add_runtime("queue_storage", "auto");
  // The role without the capability is not enough either. Each of the two rows has one half, and
  // the gate wants both on the same runtime.
  add_runtime("canonical_drain_only", "queue_storage_target");
  EXPECT_EQ(report().enter_mixed_transition_blockers, (std::vector<std::string>{kTargetMessage}));
}

TEST_F(StorageStatusReportTest, MixedTransitionBlocksFinalizeOnBacklogOnly) {
  // Four jobs go in while the state is still canonical: two with default state, one scheduled for
  // tomorrow and one completed. The backlog counts 2 + 1 = 3, so work that is not yet due holds up
  // finalizing and finished work does not.
  exec("SELECT qel.insert_job_compat('k') FROM generate_series(1, 2);"
       "SELECT qel.insert_job_compat('k', p_state => 'scheduled', p_run_at => now() + interval '1 day');"
       "SELECT qel.insert_job_compat('k', p_state => 'completed');");
  prepare_queue_storage(R"({"schema": "qel"})");
  add_runtime("queue_storage", "queue_storage_target");
  ASSERT_TRUE(enter_mixed_transition(*conn).ok());
  // A live drain-only runtime is not a canonical-only one, so the backlog remains the sole
  // finalize blocker below.
  add_runtime("canonical_drain_only", "canonical_drain");

  auto r = report();
  EXPECT_EQ(r.state, "mixed_transition");
  EXPECT_EQ(r.canonical_live_backlog, 3);
  EXPECT_EQ(r.finalize_blockers, (std::vector<std::string>{"canonical live backlog is 3"}));
  // The target runtime is still live and the schema is ready, so the state alone stands against
  // entering again.
  EXPECT_EQ(r.enter_mixed_transition_blockers,
            (std::vector<std::string>{"state is 'mixed_transition' (expected 'prepared')"}));

  add_runtime("canonical", "auto");
  EXPECT_EQ(report().finalize_blockers, (std::vector<std::string>{"canonical live backlog is 3",
                                                                   "1 canonical-only runtime(s) are still live"}));
  // Asks the gate itself, which must refuse with the same number the report gave.
  auto refused = finalize(*conn);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().debug().find("cannot finalize while canonical live backlog is 3"), std::string::npos);
}

TEST_F(StorageStatusReportTest, AfterFinalizeTheSchemaIsStillReportedAndTested) {
  prepare_queue_storage();
  add_runtime("queue_storage", "queue_storage_target");
  ASSERT_TRUE(enter_mixed_transition(*conn).ok());
  // Nothing was enqueued and no canonical runtime is live, so neither finalize blocker applies.
  auto finalized = finalize(*conn);
  ASSERT_TRUE(finalized.ok()) << finalized.error().debug();

  auto r = report();
  EXPECT_EQ(r.state, "active");
  EXPECT_EQ(r.current_engine, "queue_storage");
  EXPECT_FALSE(r.prepared_engine.has_value());
  // Finalizing cleared prepared_engine and made queue_storage the current engine, so the schema is
  // now found through current_engine.
  EXPECT_EQ(r.prepared_queue_storage_schema, "qel");
  EXPECT_TRUE(r.prepared_schema_ready);
  EXPECT_TRUE(r.finalized_at.has_value());
  // The target runtime's row is still live, which is why its message is absent.
  EXPECT_EQ(r.enter_mixed_transition_blockers,
            (std::vector<std::string>{"state is 'active' (expected 'prepared')",
                                      "prepared_engine is None (expected Some(\"queue_storage\"))"}));
  EXPECT_EQ(r.finalize_blockers, (std::vector<std::string>{"state is 'active' (expected 'mixed_transition')",
                                                           "prepared_engine is None (expected Some(\"queue_storage\"))"}));
}

TEST_F(StorageStatusReportTest, OtherEnginesAndMissingSchemas) {
  auto prepared = prepare(*conn, "other \"engine\"", *RawJson::parse("{}"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  auto r = report();
  EXPECT_FALSE(r.prepared_queue_storage_schema.has_value());
  // The state is already 'prepared', so the engine blocker moves up to index 0. The name is shown
  // in quotes with its inner quotes escaped.
  EXPECT_EQ(r.enter_mixed_transition_blockers[0],
            "prepared_engine is Some(\"other \\\"engine\\\"\") (expected Some(\"queue_storage\"))");

  // Preparing again replaces the earlier engine. It accepts a schema that does not exist, and the
  // report is where the lack becomes visible.
  prepare_queue_storage(R"({"schema": "no_such_schema"})");
  add_runtime("queue_storage", "queue_storage_target");
  r = report();
  EXPECT_EQ(r.prepared_queue_storage_schema, "no_such_schema");
  EXPECT_FALSE(r.prepared_schema_ready);
  // State, engine and target runtime all pass, which leaves the schema as the only blocker.
  EXPECT_EQ(r.enter_mixed_transition_blockers,
            (std::vector<std::string>{"prepared queue-storage schema is missing required tables"}));

  // a substrate whose claim function predates receipts is not ready
  exec("CREATE SCHEMA old_sub; CREATE TABLE old_sub.t (x int)");
  // Builds a schema by hand with the relation names the probe looks for. A single int column is
  // enough for most of them, as the passing check further down shows, so the probe does not depend
  // on their full layout.
  for (std::string rel : {"job_id_seq", "lease_claim_receipt_id_seq", "lease_claim_batch_id_seq"}) {
    exec("CREATE SEQUENCE old_sub." + rel);
  }
  for (std::string rel :
       {"queue_ring_state", "ready_entries", "ready_claim_attempt_batches", "ready_tombstones", "ready_segments",
        "done_entries", "receipt_completion_batches", "receipt_completion_tombstones", "queue_terminal_count_deltas",
        "leases", "deferred_jobs", "lease_claims", "lease_claim_batches", "lease_claim_closures"}) {
    exec("CREATE TABLE old_sub." + rel + " (x int)");
  }
  // These relations need more than a name: dropping one ready_segment_ column below makes the
  // schema unready. This version of the function returns a receipt_id but neither claim_batch_id
  // nor claim_batch_index.
  exec("CREATE TABLE old_sub.lease_claim_closure_batches (receipt_ranges int8multirange);"
       "CREATE TABLE old_sub.queue_claim_heads (ready_segment_slot int, ready_segment_generation bigint,"
       " ready_segment_next_lane_seq bigint);"
       "CREATE FUNCTION old_sub.claim_ready_runtime(text, bigint, double precision, double precision)"
       " RETURNS TABLE (job_id bigint, receipt_id bigint) LANGUAGE sql AS 'SELECT 1::bigint, 1::bigint'");
  auto older = queue_storage_schema_ready(*conn, "old_sub");
  ASSERT_TRUE(older.ok()) << older.error().debug();
  // The relations stay the same until the next passing check, so the function's result columns
  // alone decide this one.
  EXPECT_FALSE(*older);
  // The old function must be dropped first, because PostgreSQL does not let CREATE OR REPLACE
  // change a function's return type.
  exec("DROP FUNCTION old_sub.claim_ready_runtime(text, bigint, double precision, double precision);"
       "CREATE FUNCTION old_sub.claim_ready_runtime(text, bigint, double precision, double precision)"
       " RETURNS TABLE (receipt_id bigint, claim_batch_id bigint, claim_batch_index int) LANGUAGE sql"
       " AS 'SELECT 1::bigint, 1::bigint, 1'");
  EXPECT_TRUE(*queue_storage_schema_ready(*conn, "old_sub"));
  // One missing column is enough to lose readiness, even with every relation and the function in
  // place.
  exec("ALTER TABLE old_sub.queue_claim_heads DROP COLUMN ready_segment_next_lane_seq");
  EXPECT_FALSE(*queue_storage_schema_ready(*conn, "old_sub"));
  // the name is an identifier, never SQL
  EXPECT_FALSE(*queue_storage_schema_ready(*conn, "qel.ready_entries'); SELECT ('"));
}

// The report probes the schema the gate will probe: details->>'schema', a
// blank or missing member meaning "qel".
TEST_F(StorageStatusReportTest, SchemaIsReadAsTheGatesReadIt) {
  // Each text goes through both the C++ reader and PostgreSQL, which must agree. The ->> operator
  // turns 5 into '5' and true into 'true', so these name schemas. A JSON null, an array or a bare
  // string yields SQL NULL and so "qel". NULLIF catches only the empty string, so a single space
  // stays a name of its own.
  for (std::string details : {"{}", R"({"schema": ""})", R"({"schema": null})", R"({"schema": "qel_x"})",
                              R"({"schema": 5})", R"({"schema": true})", R"({"other": "x"})", "[]", R"("qel_y")",
                              "null", R"({"schema": " "})"}) {
    // The status is filled in by hand and no transition is made, so only the engine and the
    // details bear on the name.
    StorageStatus status;
    status.current_engine = "canonical";
    status.prepared_engine = "queue_storage";
    status.details = *RawJson::parse(details);
    auto sql = conn->query_scalar<std::string>("SELECT COALESCE(NULLIF($1::jsonb->>'schema', ''), 'qel')",
                                               db::Params().add(details));
    ASSERT_TRUE(sql.ok()) << sql.error().debug();
    EXPECT_EQ(status.prepared_queue_storage_schema(), *sql) << details;
  }

  StorageStatus canonical;
  canonical.current_engine = "canonical";
  EXPECT_FALSE(canonical.prepared_queue_storage_schema().has_value());
  // Engine names are compared exactly, so a different case is another engine and has no schema.
  canonical.prepared_engine = "Queue_Storage";
  EXPECT_FALSE(canonical.prepared_queue_storage_schema().has_value());
  // The current engine suffices, even while prepared_engine holds a name that does not match.
  canonical.current_engine = "queue_storage";
  EXPECT_EQ(canonical.prepared_queue_storage_schema(), "qel");

  // an empty schema member passes both the report and the gate
  prepare_queue_storage(R"({"schema": ""})");
  add_runtime("queue_storage", "queue_storage_target");
  auto r = report();
  EXPECT_EQ(r.prepared_queue_storage_schema, "qel");
  EXPECT_TRUE(r.prepared_schema_ready);
  EXPECT_TRUE(r.can_enter_mixed_transition);
  // The gate must accept what the report called ready, so the same state is put to it.
  auto entered = enter_mixed_transition(*conn);
  EXPECT_TRUE(entered.ok()) << entered.error().debug();
}

TEST_F(StorageStatusReportTest, OverflowingLivenessWindowCountsAsLive) {
  prepare_queue_storage();
  // Both rows were last seen 100 years ago and would be stale with an ordinary interval. The first
  // interval is the largest bigint, 2^63 - 1; the second is 2^62, so even doubling it leaves the
  // bigint range. Such a window must neither fail the report nor make the runtime stale.
  add_runtime("queue_storage", "queue_storage_target", "100 years", "9223372036854775807");
  add_runtime("canonical", "auto", "100 years", "4611686018427387904");
  auto r = report();
  EXPECT_EQ(dump_compact(r.serialize_capability_counts()), R"({"canonical":1,"queue_storage":1})");
  // The second row is live for the blockers too, not only in the counts.
  EXPECT_EQ(r.enter_mixed_transition_blockers, (std::vector<std::string>{"1 canonical-only runtime(s) are still live"}));
}

TEST_F(StorageStatusReportTest, FailuresFailTheWholeReport) {
  // The table's check constraint would reject the row below, so it has to go before an unknown
  // capability can be stored.
  exec("ALTER TABLE qel.runtime_instances DROP CONSTRAINT chk_qel_runtime_instances_storage_capability");
  add_runtime("Canonical", "auto");
  auto bad_row = status_report(*conn);
  ASSERT_FALSE(bad_row.ok());
  // Capabilities are matched with their case. One unreadable row fails the report instead of being
  // skipped, which would hide a live runtime from the blockers.
  EXPECT_EQ(bad_row.error().message(), "validation error: invalid storage capability in runtime_instances: Canonical");

  // The bad runtime row is still there, but the missing state row is the error that comes back.
  exec("DELETE FROM qel.storage_transition_state");
  auto no_state = status_report(*conn);
  ASSERT_FALSE(no_state.ok());
  // The next line dereferences this pointer, so a null must stop the test.
  ASSERT_NE(no_state.error().database_error(), nullptr);
  EXPECT_EQ(no_state.error().database_error()->kind, db::DbError::Kind::RowNotFound);
}

TEST(StorageStatusReportJsonTest, HistoryIsWrittenOnlyWhenPresentAndLast) {
  StorageStatusReport r;
  // The trailing zero in 1.50 and the order of schema before n must survive, so the details may
  // not pass through a plain number or a sorted map.
  r.details = *RawJson::parse(R"({"schema": "qel", "n": 1.50})");
  // Given in reverse order on purpose: the counts are written sorted by name.
  r.live_runtime_capability_counts = {{"queue_storage", 2}, {"canonical", 1}};
  Json without = r.to_json();
  EXPECT_FALSE(without.contains("history"));
  EXPECT_EQ(dump_compact(without["details"]), R"({"schema":"qel","n":1.50})");
  EXPECT_EQ(dump_compact(r.serialize_capability_counts()), R"({"canonical":1,"queue_storage":2})");

  // Whole seconds are written without a fraction, while 05.25 comes out as 05.250 with three
  // digits.
  r.history = std::vector<StorageHistoryPoint>{{*parse_rfc3339("2024-05-01T12:00:00Z"), 3},
                                               {*parse_rfc3339("2024-05-01T12:00:05.25Z"), 0}};
  Json with = r.to_json();
  // Members keep the order of insertion; sorted by name, history would come before state and
  // updated_at.
  EXPECT_EQ(std::prev(with.end()).key(), "history");
  EXPECT_EQ(dump_compact(with["history"]),
            R"([{"at":"2024-05-01T12:00:00Z","canonical_live_backlog":3},)"
            R"({"at":"2024-05-01T12:00:05.250Z","canonical_live_backlog":0}])");
  // An empty history is present and written as an empty array, whereas an unset one leaves the
  // member out.
  r.history = std::vector<StorageHistoryPoint>{};
  EXPECT_EQ(dump_compact(r.to_json()["history"]), "[]");
}

// Workers claim, enqueue and heartbeat while an operator polls the report;
// neither side may wait for the other.
TEST_F(StorageStatusReportTest, TakesNoLockThatWorkersWaitOn) {
  exec(fixture_text("fixtures/worker.sql"));
  exec("SELECT qel_test.enqueue('qel', 'mail', p_count => 5)");
  prepare_queue_storage();
  add_runtime("queue_storage", "queue_storage_target");

  // Workers with work in flight: a claim, an enqueue into a new lane and a
  // producer through the compatibility insert, all uncommitted.
  auto claimer = db.connect();
  // Each open transaction needs a session of its own, since a connection can hold only one at a
  // time.
  auto producer = db.connect();
  auto compat = db.connect();
  exec("BEGIN; SELECT count(*) FROM qel_test.claim('qel', 'mail', 2)", claimer.get());
  exec("BEGIN; SELECT qel_test.enqueue('qel', 'fresh_lane', p_count => 2)", producer.get());
  exec("BEGIN; SELECT qel.insert_job_compat('k')", compat.get());
  // Set on the reporting connection. A report that had to wait for a worker's lock would fail
  // after half a second instead of hanging the test, whose commits come only later.
  exec("SET lock_timeout = '500ms'; SET statement_timeout = '10s'");
  auto while_claiming = status_report(*conn);
  ASSERT_TRUE(while_claiming.ok()) << while_claiming.error().debug();
  EXPECT_EQ(while_claiming->canonical_live_backlog, 0);  // the producer's job is not committed
  exec("COMMIT", claimer.get());
  exec("COMMIT", producer.get());
  exec("COMMIT", compat.get());

  // The other way round: a report held open in a transaction leaves only
  // share locks on relations behind, and workers go on.
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok()) << tx.error().debug();
  // Run inside a transaction, the report keeps its locks until the commit, so another session can
  // list them.
  auto held = status_report(*tx);
  ASSERT_TRUE(held.ok()) << held.error().debug();
  // Lists whatever the reporting session holds beyond AccessShareLock on relations and its own
  // virtual transaction id. The aggregate over no rows is NULL, which COALESCE turns into the
  // empty string expected below.
  auto locks = claimer->query_scalar<std::string>(
      "SELECT COALESCE(string_agg(DISTINCT locktype || ':' || mode, ','), '') FROM pg_locks"
      " WHERE pid = $1 AND NOT (locktype = 'relation' AND mode = 'AccessShareLock') AND locktype <> 'virtualxid'",
      db::Params().add(static_cast<std::int32_t>(conn->backend_pid())));
  ASSERT_TRUE(locks.ok()) << locks.error().debug();
  EXPECT_EQ(*locks, "");
  // Runs while the report's transaction is still open. Any statement here that had to wait for it
  // would hit the lock timeout and fail the batch.
  exec("SET lock_timeout = '500ms';"
       "BEGIN;"
       "SELECT count(*) FROM qel_test.claim('qel', 'mail', 2);"
       "SELECT qel_test.enqueue('qel', 'mail', p_count => 1);"
       "SELECT qel.insert_job_compat('k');"
       "UPDATE qel.runtime_instances SET last_seen_at = now();"
       "COMMIT",
       claimer.get());
  // The commit must stay after the workers' batch; moved before it, the two would no longer
  // overlap.
  ASSERT_TRUE(tx->commit().ok());
}

}  // namespace
}  // namespace qel::storage
