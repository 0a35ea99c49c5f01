// The refusals of a substrate reset are decided on the transaction that
// drops, and no transition can name the schema in between.
#include <gtest/gtest.h>

#include "db/transaction.h"
#include "queue_storage/queue_storage.h"
#include "storage/substrate_reset.h"
#include "test_database.h"

namespace qel::storage {
namespace {

using testing::TestDatabase;

TEST(SubstrateResetTest, NoTransitionCanTargetTheSchemaWhileItIsDropped) {
  TestDatabase db;
  auto target = queue_storage::QueueStorage::for_schema("qel_exp");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  ASSERT_TRUE(target->prepare_schema(db.pool()).ok());

  auto conn = db.connect();
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok()) << tx.error().debug();
  auto refusal = substrate_reset_refusal(*tx, "qel_exp");
  ASSERT_TRUE(refusal.ok()) << refusal.error().debug();
  EXPECT_FALSE(refusal->has_value());

  // An operator preparing the schema meanwhile waits for the drop to commit.
  auto other = db.connect();
  ASSERT_TRUE(other->batch("SET lock_timeout = '300ms'").ok());
  auto prepare = other->query("SELECT * FROM qel.storage_prepare('queue_storage', '{\"schema\": \"qel_exp\"}')");
  ASSERT_FALSE(prepare.ok());
  EXPECT_EQ(prepare.error().sqlstate, "55P03");

  ASSERT_TRUE(target->drop_schema(*tx).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(*conn->query_scalar<bool>("SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'qel_exp')"));

  // Once prepared, the same schema is refused.
  ASSERT_TRUE(target->prepare_schema(db.pool()).ok());
  ASSERT_TRUE(other->query("SELECT * FROM qel.storage_prepare('queue_storage', '{\"schema\": \"qel_exp\"}')").ok());
  auto again = db::Transaction::begin(*conn);
  ASSERT_TRUE(again.ok());
  auto refused = substrate_reset_refusal(*again, "qel_exp");
  ASSERT_TRUE(refused.ok()) << refused.error().debug();
  ASSERT_TRUE(refused->has_value());
  EXPECT_NE((*refused)->find("is the substrate the storage transition targets (state 'prepared')"), std::string::npos);
  EXPECT_EQ(reset_refusal_by_name("qel"), *substrate_reset_refusal(*again, "qel"));
  EXPECT_FALSE(reset_refusal_by_name("qel_exp").has_value());
}

}  // namespace
}  // namespace qel::storage
