// The storage transition operations against a migrated database.
#include <gtest/gtest.h>

#include "db/transaction.h"
#include "storage/transition.h"
#include "test_database.h"

namespace qel::storage {
namespace {

using testing::TestDatabase;

// A non-database error yields a fallback text instead of a null dereference, so the callers'
// searches for a server message simply fail to match.
std::string server_message(const ModelError& e) {
  const auto* db = e.database_error();
  return db ? db->message : "not a database error: " + e.debug();
}

class StorageTransitionTest : public ::testing::Test {
 protected:
  // Must stay declared before conn: conn's initializer calls db.connect(), and reverse destruction
  // closes the connection before the database object goes.
  TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(StorageTransitionTest, FreshDatabaseIsCanonical) {
  auto s = status(*conn);
  ASSERT_TRUE(s.ok()) << s.error().debug();
  EXPECT_EQ(s->state, "canonical");
  EXPECT_EQ(s->active_engine, "canonical");
  EXPECT_FALSE(s->prepared_engine.has_value());
}

TEST_F(StorageTransitionTest, PrepareAndItsRefusals) {
  auto prepared = prepare(*conn, "queue_storage", *RawJson::parse(R"({"schema": "qel"})"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  EXPECT_EQ(prepared->state, "prepared");
  EXPECT_EQ(prepared->prepared_engine, "queue_storage");
  EXPECT_EQ(prepared->transition_epoch, 1);
  EXPECT_FALSE(prepared->finalized_at.has_value());

  // The state is still prepared, so finalize is refused with SQLSTATE 55000 (object not in
  // prerequisite state). No transaction is open here, so conn stays usable for the next call.
  auto finalize_early = finalize(*conn);
  ASSERT_FALSE(finalize_early.ok());
  ASSERT_NE(finalize_early.error().database_error(), nullptr);
  EXPECT_EQ(finalize_early.error().database_error()->sqlstate, "55000");
  EXPECT_NE(server_message(finalize_early.error()).find("storage finalize is only allowed from mixed_transition state"),
            std::string::npos);

  // Two spaces rather than an empty string, so the refusal has to cover names made only of
  // whitespace.
  auto blank = prepare(*conn, "  ", RawJson());
  ASSERT_FALSE(blank.ok());
  EXPECT_NE(server_message(blank.error()).find("storage engine must not be blank"), std::string::npos);
}

TEST_F(StorageTransitionTest, AbortOnCanonicalReturnsTheUnchangedRow) {
  // The snapshot lets the epoch and entry time be compared too; the state alone would still match
  // if abort had rewritten the row.
  auto before = *status(*conn);
  auto aborted = abort(*conn);
  ASSERT_TRUE(aborted.ok()) << aborted.error().debug();
  EXPECT_EQ(aborted->state, "canonical");
  EXPECT_EQ(aborted->transition_epoch, before.transition_epoch);
  EXPECT_EQ(aborted->entered_at, before.entered_at);
}

TEST_F(StorageTransitionTest, NoRowIsRowNotFound) {
  // LIMIT 0 makes the query succeed with no rows, which fetch_status must report as an error.
  auto r = fetch_status(*conn, "SELECT * FROM qel.storage_status() LIMIT 0");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().database_error(), nullptr);
  EXPECT_EQ(r.error().database_error()->kind, db::DbError::Kind::RowNotFound);
}

TEST_F(StorageTransitionTest, RunsInsideTheCallersTransaction) {
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok()) << tx.error().debug();
  auto prepared = prepare(*tx, "queue_storage", *RawJson::parse(R"({"schema": "qel"})"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  ASSERT_TRUE(tx->rollback().ok());

  // A second session sees only committed data, so a prepare that had committed on its own would
  // show up here despite the rollback.
  auto other = db.connect();
  auto s = status(*other);
  ASSERT_TRUE(s.ok()) << s.error().debug();
  EXPECT_EQ(s->state, "canonical");
}

}  // namespace
}  // namespace qel::storage

