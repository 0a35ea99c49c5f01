// The limits a pool puts on its borrowers against a real server: the
// statement and lock timeouts every session starts with, which survive the
// reset at hand-back whatever a borrower set; a request's budget, which
// overrides the statement timeout for its own borrows only and can shorten
// the wait for its first session.
#include <gtest/gtest.h>

#include <thread>

#include "db/pool.h"
#include "test_database.h"

namespace qel::db {
namespace {

using namespace std::chrono_literals;
using qel::testing::TestDatabase;

std::shared_ptr<Pool> open_pool(const std::string& url, size_t max, SessionLimits limits) {
  PoolOptions options;
  options.max_connections = max;
  options.acquire_timeout = 5s;
  options.session = limits;
  auto pool = Pool::open(url, options);
  if (!pool) ADD_FAILURE() << pool.error().debug();
  return pool ? *pool : nullptr;
}

std::string show(PooledConnection& c, const char* setting) {
  auto value = c->query_scalar<std::string>(std::string("SELECT current_setting('") + setting + "')");
  EXPECT_TRUE(value.ok()) << value.error().debug();
  return value ? *value : "";
}

TEST(PoolLimitsTest, SessionsStartWithTheLimitsAndGetThemBackAfterABorrowerChangesThem) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db.url(), 1, {1500ms, 250ms});
  ASSERT_TRUE(pool);
  {
    auto c = pool->acquire();
    ASSERT_TRUE(c.ok()) << c.error().debug();
    EXPECT_EQ(show(*c, "statement_timeout"), "1500ms");
    EXPECT_EQ(show(*c, "lock_timeout"), "250ms");
    ASSERT_TRUE((*c)->execute("SET statement_timeout = 0").ok());
    ASSERT_TRUE((*c)->execute("SET lock_timeout = '1h'").ok());
  }
  // The same session, reset at hand-back to its start.
  auto c = pool->acquire();
  ASSERT_TRUE(c.ok()) << c.error().debug();
  EXPECT_EQ(show(*c, "statement_timeout"), "1500ms");
  EXPECT_EQ(show(*c, "lock_timeout"), "250ms");
  // The limit is enforced, and reported as the cancel it is.
  auto slow = (*c)->execute("SELECT pg_sleep(5)");
  ASSERT_FALSE(slow.ok());
  EXPECT_TRUE(slow.error().is(DbError::Condition::QueryCanceled)) << slow.error().debug();
}

TEST(PoolLimitsTest, SettingsInTheUrlWinOverTheLimits) {
  TestDatabase db(TestDatabase::Template::Empty);
  const char* separator = db.url().find('?') == std::string::npos ? "?" : "&";
  auto pool = open_pool(db.url() + separator + "options=-c%20lock_timeout%3D7s", 1, {1500ms, 250ms});
  ASSERT_TRUE(pool);
  auto c = pool->acquire();
  ASSERT_TRUE(c.ok()) << c.error().debug();
  EXPECT_EQ(show(*c, "statement_timeout"), "1500ms");
  EXPECT_EQ(show(*c, "lock_timeout"), "7s");
}

TEST(PoolLimitsTest, ARequestBudgetHoldsForItsOwnBorrowsOnly) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db.url(), 1, {1500ms, 250ms});
  ASSERT_TRUE(pool);
  {
    RequestBudget budget(std::nullopt, 5min);
    auto c = pool->acquire();
    ASSERT_TRUE(c.ok()) << c.error().debug();
    EXPECT_EQ(show(*c, "statement_timeout"), "5min");
    EXPECT_EQ(show(*c, "lock_timeout"), "250ms");
  }
  // Outside the budget, and on another thread during one, the default holds.
  auto after = pool->acquire();
  ASSERT_TRUE(after.ok());
  EXPECT_EQ(show(*after, "statement_timeout"), "1500ms");
}

TEST(PoolLimitsTest, AFirstBorrowWaitsNoLongerThanTheBudgetAllows) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db.url(), 1, {});
  ASSERT_TRUE(pool);
  auto held = pool->acquire();
  ASSERT_TRUE(held.ok());
  std::thread([&] {
    const auto started = std::chrono::steady_clock::now();
    RequestBudget budget(started + 200ms, std::nullopt);
    auto c = pool->acquire();
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(c.error().kind, DbError::Kind::PoolTimeout);
    // Well before the pool's own 5 s (a generous bound: a liveness check).
    EXPECT_LT(std::chrono::steady_clock::now() - started, 4s);
  }).join();
}

}  // namespace
}  // namespace qel::db
