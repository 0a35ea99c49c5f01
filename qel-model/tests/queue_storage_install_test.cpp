// Installing substrates through prepare_schema: custom shapes, reserved-word
// schema names, shapes older than receipts, and refusals that change nothing.
#include <gtest/gtest.h>

#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::new_job;

// Drives prepare_schema against a real PostgreSQL database and judges the result by reading
// catalogs and tables back. The tests install a substrate under their own schema name, some over
// hand-made older tables, and then check its shape, its rows or the refusal. Working installs go
// through prepared, while tests that expect a refusal call prepare_schema themselves to inspect
// the error. Several tests install twice, because a repeated install has to keep existing rows and
// state.
class QueueStorageInstall : public test_support::QueueStorageTest {
 protected:
  // The expectation does not stop the test: after a failed install the handle is still returned,
  // and later queries fail as well. The first reported failure is the one to read.
  QueueStorage prepared(QueueStorageConfig config) {
    QueueStorage h = handle(std::move(config));
    auto r = h.prepare_schema(db.pool());
    EXPECT_TRUE(r.ok()) << r.error().debug();
    return h;
  }

  // Counts direct children only. The regclass cast raises an error for a missing parent, so a
  // misspelled table cannot pass as zero partitions.
  std::int64_t partitions(const std::string& parent) {
    return scalar<std::int64_t>("SELECT count(*) FROM pg_inherits WHERE inhparent = $1::regclass",
                                db::Params().add(parent));
  }
};

TEST_F(QueueStorageInstall, CustomSubstrateTakesItsSlotCountsAndClaimMode) {
  // The 4 sizes both the ready and the done ring, the two 2s size leases and claims, and the final
  // false selects direct mode, where no receipt rows are written.
  auto h = prepared(QueueStorageConfig{"qel_exp", 4, 2, 2, 1, false});
  EXPECT_EQ(partitions("qel_exp.ready_entries"), 4);
  EXPECT_EQ(partitions("qel_exp.done_entries"), 4);
  EXPECT_EQ(partitions("qel_exp.leases"), 2);
  EXPECT_EQ(partitions("qel_exp.lease_claims"), 2);
  EXPECT_EQ(rows("SELECT current_slot, generation, slot_count FROM qel_exp.queue_ring_state"),
            (std::vector<std::string>{"0|0|4"}));
  // The receipt plane's fill factor was applied after the installer.
  EXPECT_EQ(
      rows("SELECT array_to_string(reloptions, ',') FROM pg_class WHERE oid = 'qel_exp.leases_1'::regclass"),
      (std::vector<std::string>{"fillfactor=50,autovacuum_vacuum_scale_factor=0.0,autovacuum_vacuum_threshold=200,"
                                "autovacuum_vacuum_cost_limit=2000,autovacuum_vacuum_cost_delay=2"}));

  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  // Direct mode: the claim writes the lease itself.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_test.claim('qel_exp', 'mail', 10, 30)"), 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_exp.leases"), 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_exp.lease_claims"), 0);

  // Installing again keeps rows, sequences and the trust marker.
  const auto marker = rows("SELECT terminal_counter_trusted_at FROM qel_exp.queue_ring_state");
  // Without this check, a marker that was NULL before and after the second install would satisfy
  // the comparison below and prove nothing.
  ASSERT_NE(marker, (std::vector<std::string>{"NULL"}));
  ASSERT_TRUE(h.prepare_schema(db.pool()).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_exp.ready_entries"), 2);
  EXPECT_EQ(rows("SELECT terminal_counter_trusted_at FROM qel_exp.queue_ring_state"), marker);
  // Two enqueued jobs leave the lane end at 3. An install that started the lane over would not
  // keep that value.
  EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.lane_end('qel_exp', 'mail')"), 3);
}

TEST_F(QueueStorageInstall, AReservedWordIsAUsableSchemaName) {
  // Unquoted, user is an SQL keyword for the current role, so each statement that names the schema
  // must quote it. The test therefore goes through enqueue, claim, completion, closure and counter
  // rebuild rather than stopping at the install.
  auto h = prepared(QueueStorageConfig{"user", 4, 2, 2, 1, true});
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_test.claim('user', 'mail', 10, 30)"), 2);
  auto done = test_support::done_from(ready_entry(1, "user"), JobState::Completed,
                                      Timestamp(std::chrono::seconds(1'900'000'100)));
  ASSERT_TRUE(h.insert_done_entries(*conn, {done}, JobState::Running).ok());
  // The pair is job 2 at run lease 1, the lease its first claim gave it. Job 1 ends through its
  // done entry instead and leaves no closure row, so the query below sees job 2 alone.
  ASSERT_TRUE(h.close_receipt_claims(*conn, {{2, 1}}, "cancelled").ok());
  EXPECT_EQ(rows("SELECT job_id, outcome FROM \"user\".lease_claim_closures"),
            (std::vector<std::string>{"2|cancelled"}));
  auto rebuilt = h.rebuild_terminal_counters(db.pool());
  ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().debug();
  EXPECT_EQ(*rebuilt, 1);
}

TEST_F(QueueStorageInstall, OpenReceiptClaimsWithRowsStopTheInstall) {
  exec("CREATE SCHEMA qel_old; CREATE TABLE qel_old.open_receipt_claims (job_id BIGINT)");
  // An empty leftover table does not block the install; it is dropped on the way.
  ASSERT_TRUE(handle(QueueStorageConfig{"qel_old", 4, 2, 2, 1, true}).prepare_schema(db.pool()).ok());
  EXPECT_EQ(scalar<bool>("SELECT to_regclass('qel_old.open_receipt_claims') IS NULL"), true);

  exec(
      "CREATE SCHEMA qel_stuck; CREATE TABLE qel_stuck.open_receipt_claims (job_id BIGINT); "
      "INSERT INTO qel_stuck.open_receipt_claims VALUES (1)");
  auto r = handle(QueueStorageConfig{"qel_stuck", 4, 2, 2, 1, true}).prepare_schema(db.pool());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "validation error: qel_stuck.open_receipt_claims has 1 rows but the runtime no longer reads or writes "
            "this table. Run the ADR-023 reverse migration (recreate from lease_claims minus durable closure "
            "evidence) to drain it, then re-run prepare_schema.");
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel_stuck.open_receipt_claims"), 1);
  // A missing ready_entries shows that the refusal left no half-built substrate beside the old
  // table, whose row must also survive.
  EXPECT_EQ(scalar<bool>("SELECT to_regclass('qel_stuck.ready_entries') IS NULL"), true);
}

TEST_F(QueueStorageInstall, PlainClaimTablesMoveIntoTheCurrentClaimSlot) {
  // The old tables are unpartitioned and lack claim_slot, enqueue_shard and receipt_id. The ring
  // stands at slot 1 rather than 0, so rows that merely fell into a default slot would be noticed.
  // Job 1 is an open claim and job 2 a closed one.
  exec(R"(CREATE SCHEMA qel_leg;
    CREATE TABLE qel_leg.claim_ring_state (
        singleton BOOLEAN PRIMARY KEY DEFAULT TRUE CHECK (singleton), current_slot INT NOT NULL,
        generation BIGINT NOT NULL, slot_count INT NOT NULL);
    INSERT INTO qel_leg.claim_ring_state VALUES (TRUE, 1, 3, 2);
    CREATE TABLE qel_leg.lease_claims (
        job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, ready_slot INT NOT NULL, ready_generation BIGINT NOT NULL,
        queue TEXT NOT NULL, priority SMALLINT NOT NULL, attempt SMALLINT NOT NULL, max_attempts SMALLINT NOT NULL,
        lane_seq BIGINT NOT NULL, claimed_at TIMESTAMPTZ NOT NULL, materialized_at TIMESTAMPTZ,
        closed_at TIMESTAMPTZ, PRIMARY KEY (job_id, run_lease));
    INSERT INTO qel_leg.lease_claims VALUES
        (1, 1, 0, 0, 'mail', 2, 1, 25, 1, '2030-01-01Z', NULL, NULL),
        (2, 1, 0, 0, 'mail', 2, 1, 25, 2, '2030-01-01Z', NULL, '2030-01-01 00:05Z');
    CREATE TABLE qel_leg.lease_claim_closures (
        job_id BIGINT NOT NULL, run_lease BIGINT NOT NULL, outcome TEXT NOT NULL, closed_at TIMESTAMPTZ NOT NULL,
        PRIMARY KEY (job_id, run_lease));
    INSERT INTO qel_leg.lease_claim_closures VALUES (2, 1, 'completed', '2030-01-01 00:05Z');)");
  prepared(QueueStorageConfig{"qel_leg", 4, 2, 2, 1, true});
  // In pg_class, relkind p is a partitioned table and r an ordinary one, so this proves the table
  // was replaced and not just given new columns.
  EXPECT_EQ(scalar<std::string>("SELECT relkind::text FROM pg_class WHERE oid = 'qel_leg.lease_claims'::regclass"),
            "p");
  // Job 1 reads 1|1|0|t|NULL: slot 1 from the ring, shard 0 filled in, a receipt id assigned, and
  // closed_at still NULL so the claim stays open. Job 2 keeps its original closing time.
  EXPECT_EQ(rows("SELECT claim_slot, job_id, enqueue_shard, receipt_id IS NOT NULL, closed_at "
                 "FROM qel_leg.lease_claims ORDER BY job_id"),
            (std::vector<std::string>{"1|1|0|t|NULL", "1|2|0|t|2030-01-01 00:05:00+00"}));
  EXPECT_EQ(rows("SELECT claim_slot, job_id, outcome FROM qel_leg.lease_claim_closures"),
            (std::vector<std::string>{"1|2|completed"}));
  EXPECT_EQ(scalar<bool>("SELECT to_regclass('qel_leg.lease_claims_legacy') IS NULL AND "
                         "to_regclass('qel_leg.lease_claim_closures_legacy') IS NULL"),
            true);
}

TEST_F(QueueStorageInstall, ARefusedInstallLeavesNothing) {
  // With 8 claim slots the derived index names of a 20-character schema pass
  // PostgreSQL's 63 bytes, which the installer refuses.
  auto r = handle(QueueStorageConfig{"abcdefghijklmnopqrst", 16, 8, 8, 1, true}).prepare_schema(db.pool());
  ASSERT_FALSE(r.ok());
  // A database error is expected here, unlike the validation error for leftover claims, because
  // the server raises this refusal. SQLSTATE 22023 is invalid_parameter_value.
  ASSERT_NE(r.error().database_error(), nullptr) << r.error().debug();
  EXPECT_EQ(r.error().database_error()->sqlstate, "22023");
  EXPECT_EQ(scalar<bool>("SELECT to_regnamespace('abcdefghijklmnopqrst') IS NULL"), true);
}

TEST_F(QueueStorageInstall, EverySlotPartitionHasStatisticsOnceInstalled) {
  // A table never analyzed reads as reltuples -1 and is planned as ten pages.
  auto never_analyzed = [&](const std::string& schema) {
    // Partitioned parents hold no rows themselves, so relkind r keeps only the leaf tables.
    // Returning names instead of a count lets a failure show which partition was missed.
    return rows(
        "SELECT c.relname FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relkind = 'r' AND c.relispartition AND c.reltuples < 0 ORDER BY 1",
        db::Params().add(schema));
  };
  auto partitions_in = [&](const std::string& schema) {
    return scalar<std::int64_t>(
        "SELECT count(*) FROM pg_class AS c JOIN pg_namespace AS n ON n.oid = c.relnamespace "
        "WHERE n.nspname = $1 AND c.relkind = 'r' AND c.relispartition",
        db::Params().add(schema));
  };
  // Guards the next check: a schema without partitions would also give an empty list of unanalyzed
  // ones.
  EXPECT_GT(partitions_in("qel"), 100);
  EXPECT_EQ(never_analyzed("qel"), std::vector<std::string>{});
  auto h = prepared(QueueStorageConfig{"qel_exp", 4, 2, 2, 1, true});
  EXPECT_GT(partitions_in("qel_exp"), 30);
  EXPECT_EQ(never_analyzed("qel_exp"), std::vector<std::string>{});

  // A refresh leaves statistics alone: rows written since the install are
  // not sampled again.
  enqueue(h, {new_job(1, "mail"), new_job(2, "mail")});
  ASSERT_TRUE(h.prepare_schema(db.pool()).ok());
  // The first install analyzed four empty partitions, which sum to 0. Sampling them again would
  // give 2 for the new rows, and never analyzed ones would give -4.
  EXPECT_EQ(scalar<double>("SELECT sum(reltuples)::float8 FROM pg_class WHERE relname LIKE 'ready_entries_%' "
                           "AND relnamespace = 'qel_exp'::regnamespace AND relkind = 'r'"),
            0.0);
  // A truncated partition has lost its statistics; the refresh takes them.
  ASSERT_TRUE(conn->execute("TRUNCATE qel_exp.done_entries_1").ok());
  // Confirms that TRUNCATE really reset reltuples to -1; otherwise the final check would pass
  // without the refresh doing anything.
  ASSERT_EQ(never_analyzed("qel_exp"), std::vector<std::string>{"done_entries_1"});
  ASSERT_TRUE(h.prepare_schema(db.pool()).ok());
  EXPECT_EQ(never_analyzed("qel_exp"), std::vector<std::string>{});
}

TEST_F(QueueStorageInstall, TheDefaultSubstrateRefreshes) {
  // The qel schema is already installed when the test starts, so the call below is a refresh with
  // default settings and must keep both the marker and the 16 ready partitions.
  const auto marker = rows("SELECT terminal_counter_trusted_at FROM qel.queue_ring_state");
  auto h = prepared(QueueStorageConfig{});
  EXPECT_EQ(rows("SELECT terminal_counter_trusted_at FROM qel.queue_ring_state"), marker);
  EXPECT_EQ(partitions("qel.ready_entries"), 16);
}

}  // namespace
}  // namespace qel::queue_storage
