// The refusals of a substrate reset are decided on the transaction that
// drops, and no transition can name the schema in between.
#include <gtest/gtest.h>

#include <regex>

#include "db/transaction.h"
#include "log_capture.h"
#include "queue_storage/internal/queue_storage.h"
#include "storage/substrate_reset.h"
#include "test_database.h"

namespace qel::storage {
namespace {

using testing::TestDatabase;

// Drops and rebuilds queue-storage schemas, first step by step and then through install_substrate.
// The check by substrate_reset_refusal and the drop belong on one transaction, because the check
// holds off storage_prepare until that transaction ends. The first test plays this through with a
// second connection as the operator, the second runs installs and resets in sequence on one
// database, and the last compares the log lines they leave.
TEST(SubstrateResetTest, NoTransitionCanTargetTheSchemaWhileItIsDropped) {
  TestDatabase db;
  auto target = queue_storage::QueueStorage::for_schema("qel_exp");
  ASSERT_TRUE(target.ok()) << target.error().debug();
  ASSERT_TRUE(target->prepare_schema(db.pool()).ok());

  auto conn = db.connect();
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(tx.ok()) << tx.error().debug();
  // The result has two layers: ok() says the check could run, and the optional inside holds the
  // refusal text. An empty optional means the schema may be dropped.
  auto refusal = substrate_reset_refusal(*tx, "qel_exp");
  ASSERT_TRUE(refusal.ok()) << refusal.error().debug();
  EXPECT_FALSE(refusal->has_value());

  // An operator preparing the schema meanwhile waits for the drop to commit.
  auto other = db.connect();
  // The drop commits later on this same thread, so without a timeout the prepare below would wait
  // forever.
  ASSERT_TRUE(other->batch("SET lock_timeout = '300ms'").ok());
  auto prepare = other->query("SELECT * FROM qel.storage_prepare('queue_storage', '{\"schema\": \"qel_exp\"}')");
  ASSERT_FALSE(prepare.ok());
  // 55P03 is PostgreSQL's lock_not_available, which shows that the prepare failed on the wait and
  // not on its arguments.
  EXPECT_EQ(prepare.error().sqlstate, "55P03");

  // Must use the transaction that made the check. On another one, a prepare could slip in between
  // the answer and the drop.
  ASSERT_TRUE(target->drop_schema(*tx).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_FALSE(*conn->query_scalar<bool>("SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = 'qel_exp')"));

  // Once prepared, the same schema is refused.
  ASSERT_TRUE(target->prepare_schema(db.pool()).ok());
  ASSERT_TRUE(other->query("SELECT * FROM qel.storage_prepare('queue_storage', '{\"schema\": \"qel_exp\"}')").ok());
  // The earlier answer ended with its transaction, so the check is made afresh on a new one.
  auto again = db::Transaction::begin(*conn);
  ASSERT_TRUE(again.ok());
  auto refused = substrate_reset_refusal(*again, "qel_exp");
  ASSERT_TRUE(refused.ok()) << refused.error().debug();
  ASSERT_TRUE(refused->has_value());
  EXPECT_NE((*refused)->find("is the substrate the storage transition targets (state 'prepared')"), std::string::npos);
  // The default schema is refused by name alone, with the same text as the full check. The name
  // qel_exp passes that rule, so its refusal above came from the transition state.
  EXPECT_EQ(reset_refusal_by_name("qel"), *substrate_reset_refusal(*again, "qel"));
  EXPECT_FALSE(reset_refusal_by_name("qel_exp").has_value());
}

// The install service keeps the reset's refusals apart from a failed step,
// and says when a reset left no schema behind.
TEST(SubstrateResetTest, InstallRefusesResetsThatWouldDropWhatIsNotAThrowawaySubstrate) {
  TestDatabase db;
  auto conn = db.connect();
  ASSERT_TRUE(conn->batch("CREATE SCHEMA app_data; CREATE TABLE app_data.keep (id int)").ok());
  auto exists = [&](const std::string& schema) {
    return *conn->query_scalar<bool>("SELECT EXISTS (SELECT 1 FROM pg_namespace WHERE nspname = '" + schema + "')");
  };
  struct Case {
    std::string name;
    SubstrateInstall request;
    // The refusal's opening words; empty when the install succeeds.
    std::string refused;
  };
  // The cases share a database and depend on their order: the second finds the schema the first
  // made, and the third resets it. The numbers are the queue and lease slot counts, and the flag
  // asks for a reset.
  const std::vector<Case> cases = {
      {"fresh install", {"qel_exp", 4, 2, false}, ""},
      {"install again", {"qel_exp", 4, 2, false}, ""},
      {"reset of a substrate", {"qel_exp", 4, 2, true}, ""},
      {"reset of the default schema", {"qel", 16, 8, true}, "Refusing to DROP SCHEMA qel CASCADE"},
      {"reset of public", {"public", 16, 8, true}, "Refusing to DROP SCHEMA public CASCADE"},
      {"reset of a foreign schema", {"app_data", 16, 8, true}, "Refusing to DROP SCHEMA app_data CASCADE"},
  };
  for (const auto& c : cases) {
    auto installed = install_substrate(db.pool(), c.request);
    if (c.refused.empty()) {
      EXPECT_TRUE(installed.ok()) << c.name;
      EXPECT_TRUE(exists(c.request.schema)) << c.name;
      continue;
    }
    ASSERT_FALSE(installed.ok()) << c.name;
    // The cause is either a plain string, meaning a refusal, or a ModelError from a step that
    // failed. The test insists on the string.
    const auto* refusal = std::get_if<std::string>(&installed.error().cause);
    ASSERT_NE(refusal, nullptr) << c.name;
    EXPECT_TRUE(refusal->starts_with(c.refused)) << c.name << ": " << *refusal;
    EXPECT_FALSE(installed.error().dropped_and_not_installed) << c.name;
  }
  // to_regclass gives NULL for a missing relation, so this shows that the refused reset left the
  // foreign table alone.
  EXPECT_TRUE(*conn->query_scalar<bool>("SELECT to_regclass('app_data.keep') IS NOT NULL"));

  // A configuration the handle refuses is the model's error, before any drop.
  auto bad = install_substrate(db.pool(), {"qel_exp", 0, 2, true});
  ASSERT_FALSE(bad.ok());
  EXPECT_TRUE(std::holds_alternative<ModelError>(bad.error().cause));
  EXPECT_FALSE(bad.error().dropped_and_not_installed);
  EXPECT_TRUE(exists("qel_exp"));
}

TEST(SubstrateResetTest, AnInstallLogsItsStartItsStepsAndItsEnd) {
  TestDatabase db;
  // Has to exist before the first install, or the opening lines would be missed.
  testing::LogCapture logs({"qel_model::storage", "qel_model::queue_storage"});
  ASSERT_TRUE(install_substrate(db.pool(), {"qel_exp", 4, 2, false}).ok());
  ASSERT_TRUE(install_substrate(db.pool(), {"qel_exp", 4, 2, true}).ok());
  ASSERT_FALSE(install_substrate(db.pool(), {"qel", 16, 8, true}).ok());

  // Durations vary; the table count is checked, then set aside too.
  std::vector<std::string> lines;
  const std::regex tables(" tables=(\\d+) ");
  for (auto line : logs.lines()) {
    std::smatch m;
    if (std::regex_search(line, m, tables)) {
      // The match refers into line, so it must be read before line is rewritten below.
      EXPECT_GT(std::stoi(m[1]), 10) << line;
    }
    line = std::regex_replace(line, tables, " tables=N ");
    // Replaces measured times, so elapsed_ms=12 becomes elapsed_ms=N, and cuts the trailing
    // newline so that lines compare as plain text.
    lines.push_back(std::regex_replace(std::regex_replace(line, std::regex("_ms=\\d+"), "_ms=N"), std::regex("\n$"), ""));
  }
  // The refused reset changed nothing and logs nothing.
  EXPECT_EQ(lines, (std::vector<std::string>{
      "info qel_model::storage: Installing queue-storage substrate schema=qel_exp queue_slot_count=4 "
      "lease_slot_count=2 reset=false",
      "info qel_model::queue_storage: Substrate install lock taken schema=qel_exp waited_ms=N",
      "info qel_model::storage: Installed queue-storage substrate schema=qel_exp tables=N elapsed_ms=N",
      "info qel_model::storage: Dropped substrate schema for the reset schema=qel_exp elapsed_ms=N",
      "info qel_model::storage: Installing queue-storage substrate schema=qel_exp queue_slot_count=4 "
      "lease_slot_count=2 reset=true",
      "info qel_model::queue_storage: Substrate install lock taken schema=qel_exp waited_ms=N",
      "info qel_model::storage: Installed queue-storage substrate schema=qel_exp tables=N elapsed_ms=N",
  }));
}

}  // namespace
}  // namespace qel::storage
