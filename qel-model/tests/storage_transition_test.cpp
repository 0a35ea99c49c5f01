// The storage transition operations against a migrated database.
#include <gtest/gtest.h>

#include "storage/transition.h"
#include "test_database.h"

namespace qel::storage {
namespace {

using testing::TestDatabase;

std::string server_message(const ModelError& e) {
  const auto* db = e.database_error();
  return db ? db->message : "not a database error: " + e.debug();
}

class StorageTransitionTest : public ::testing::Test {
 protected:
  TestDatabase db;
};

TEST_F(StorageTransitionTest, FreshDatabaseIsCanonical) {
  auto s = status(db.pool());
  ASSERT_TRUE(s.ok()) << s.error().debug();
  EXPECT_EQ(s->state, "canonical");
  EXPECT_EQ(s->active_engine, "canonical");
  EXPECT_FALSE(s->prepared_engine.has_value());
}

TEST_F(StorageTransitionTest, PrepareAndItsRefusals) {
  auto prepared = prepare(db.pool(), "queue_storage", *RawJson::parse(R"({"schema": "qel"})"));
  ASSERT_TRUE(prepared.ok()) << prepared.error().debug();
  EXPECT_EQ(prepared->state, "prepared");
  EXPECT_EQ(prepared->prepared_engine, "queue_storage");
  EXPECT_EQ(prepared->transition_epoch, 1);
  EXPECT_FALSE(prepared->finalized_at.has_value());

  auto finalize_early = finalize(db.pool());
  ASSERT_FALSE(finalize_early.ok());
  ASSERT_NE(finalize_early.error().database_error(), nullptr);
  EXPECT_EQ(finalize_early.error().database_error()->sqlstate, "55000");
  EXPECT_NE(server_message(finalize_early.error()).find("storage finalize is only allowed from mixed_transition state"),
            std::string::npos);

  auto blank = prepare(db.pool(), "  ", RawJson());
  ASSERT_FALSE(blank.ok());
  EXPECT_NE(server_message(blank.error()).find("storage engine must not be blank"), std::string::npos);
}

TEST_F(StorageTransitionTest, AbortOnCanonicalReturnsTheUnchangedRow) {
  auto before = *status(db.pool());
  auto aborted = abort(db.pool());
  ASSERT_TRUE(aborted.ok()) << aborted.error().debug();
  EXPECT_EQ(aborted->state, "canonical");
  EXPECT_EQ(aborted->transition_epoch, before.transition_epoch);
  EXPECT_EQ(aborted->entered_at, before.entered_at);
}

TEST_F(StorageTransitionTest, NoRowIsRowNotFound) {
  auto r = fetch_status(db.pool(), "SELECT * FROM qel.storage_status() LIMIT 0");
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().database_error(), nullptr);
  EXPECT_EQ(r.error().database_error()->kind, db::DbError::Kind::RowNotFound);
}

}  // namespace
}  // namespace qel::storage
