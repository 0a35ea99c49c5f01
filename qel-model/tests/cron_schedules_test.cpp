// Reading and removing cron schedules against a real database.
#include <gtest/gtest.h>

#include "cron/schedules.h"
#include "test_database.h"

namespace qel::cron {
namespace {

// Exercises list_cron_jobs and delete_cron_job on rows that the tests write to qel.cron_jobs with
// raw SQL, so neither function is checked only against the other. gtest builds a new fixture for
// each test, and with it a new TestDatabase and connection. A test first arranges the table
// through exec, then calls the functions on the same connection and inspects the rows, counts or
// errors they return.
class CronSchedulesTest : public ::testing::Test {
 protected:
  // Returns void because ASSERT_TRUE requires it. A failed batch ends only this helper: the
  // failure is recorded, but the calling test runs on.
  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  ::qel::testing::TestDatabase db;
  // Must stay below db: the initializer uses it, and reverse destruction closes the connection
  // before db goes away.
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(CronSchedulesTest, EmptyTableListsNothing) {
  auto rows = list_cron_jobs(*conn);
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  EXPECT_TRUE(rows->empty());
}

TEST_F(CronSchedulesTest, ListsEveryColumnInNameOrder) {
  // Inserted as b, a, B, so insertion order cannot pass for name order. Only 'a' sets the optional
  // columns; 'b' leaves them to the table.
  exec(R"(INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('b', '* * * * *', 'k');
          INSERT INTO qel.cron_jobs (name, cron_expr, timezone, kind, queue, args, priority, max_attempts, tags,
                                     metadata, missed_fire_policy, last_enqueued_at, paused_at, paused_by)
          VALUES ('a', '0 9 * * MON', 'Europe/Berlin', 'report', 'mail', '{"n": 12345678901234567890}', 1, 3,
                  '{x,y}', '{"m": true}', 'catch_up', '2024-05-01T12:00:00Z', '2024-05-02T00:00:00.5Z', 'ops');
          INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('B', '@daily', 'k');)");
  auto rows = list_cron_jobs(*conn);
  ASSERT_TRUE(rows.ok()) << rows.error().debug();
  ASSERT_EQ(rows->size(), 3u);
  // The database's collation decides how names that differ in case sort.
  auto order = conn->query("SELECT name FROM qel.cron_jobs ORDER BY name");
  ASSERT_TRUE(order.ok());
  for (int i = 0; i < 3; ++i) EXPECT_EQ((*rows)[i].name, order->text(i, 0));

  // Looks rows up by exact name, since their positions depend on the collation. The pointers stay
  // valid while rows is unchanged.
  auto named = [&](const std::string& name) -> const CronJobRow* {
    for (const auto& r : *rows) {
      if (r.name == name) return &r;
    }
    return nullptr;
  };
  const CronJobRow* a = named("a");
  const CronJobRow* b = named("b");
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->cron_expr, "0 9 * * MON");
  EXPECT_EQ(a->timezone, "Europe/Berlin");
  EXPECT_EQ(a->kind, "report");
  EXPECT_EQ(a->queue, "mail");
  // The number exceeds a signed 64-bit integer and a double's precision, so matching digits show
  // it was not converted on the way.
  EXPECT_EQ(a->args.text(), R"({"n":12345678901234567890})");
  EXPECT_EQ(a->priority, 1);
  EXPECT_EQ(a->max_attempts, 3);
  EXPECT_EQ(a->tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(a->metadata.text(), R"({"m":true})");
  EXPECT_EQ(a->missed_fire_policy, "catch_up");
  ASSERT_TRUE(a->last_enqueued_at && a->paused_at);
  EXPECT_EQ(format_rfc3339(*a->last_enqueued_at), "2024-05-01T12:00:00Z");
  // The stored .5 prints as .500, while whole seconds above print no fraction.
  EXPECT_EQ(format_rfc3339(*a->paused_at), "2024-05-02T00:00:00.500Z");
  EXPECT_EQ(a->paused_by, "ops");
  // Table defaults.
  EXPECT_EQ(b->timezone, "UTC");
  EXPECT_EQ(b->queue, "default");
  EXPECT_EQ(b->priority, 2);
  EXPECT_EQ(b->max_attempts, 25);
  EXPECT_EQ(b->missed_fire_policy, "coalesce");
  EXPECT_FALSE(b->last_enqueued_at || b->paused_at || b->paused_by);
}

TEST_F(CronSchedulesTest, RemovingTwiceDeletesOnceAndLeavesOthers) {
  // The names differ only in case, so a case-insensitive delete would return 2.
  exec(R"(INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('nightly', '@daily', 'k'), ('Nightly', '@daily', 'k');)");
  auto first = delete_cron_job(*conn, "nightly");
  auto second = delete_cron_job(*conn, "nightly");
  ASSERT_TRUE(first.ok() && second.ok());
  EXPECT_EQ(*first, 1u);
  // Removing an absent name succeeds with a count of zero.
  EXPECT_EQ(*second, 0u);
  auto rows = list_cron_jobs(*conn);
  ASSERT_TRUE(rows.ok());
  ASSERT_EQ(rows->size(), 1u);
  EXPECT_EQ((*rows)[0].name, "Nightly");
}

TEST_F(CronSchedulesTest, MissingTableIsADatabaseError) {
  exec("DROP TABLE qel.cron_jobs");
  auto rows = list_cron_jobs(*conn);
  ASSERT_FALSE(rows.ok());
  EXPECT_TRUE(rows.error().as<ModelError::Database>());
  auto removed = delete_cron_job(*conn, "x");
  ASSERT_FALSE(removed.ok());
  EXPECT_TRUE(removed.error().as<ModelError::Database>());
}

}  // namespace
}  // namespace qel::cron
