// The pool against a real server: sessions that died while idle, and
// sessions that come back changed by their borrower.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>
#include <tuple>

#include "db/pool.h"
#include "db/readiness.h"
#include "db/transaction.h"
#include "test_database.h"

namespace qel::db {
namespace {

using qel::testing::TestDatabase;

std::shared_ptr<Pool> open_pool(const TestDatabase& db, size_t max) {
  PoolOptions options;
  options.max_connections = max;
  options.acquire_timeout = std::chrono::seconds(5);
  auto pool = Pool::open(db.url(), options);
  if (!pool) ADD_FAILURE() << pool.error().debug();
  return pool ? *pool : nullptr;
}

// Borrows `n` sessions at once, so that the pool holds that many.
std::vector<PooledConnection> borrow(Pool& pool, size_t n) {
  std::vector<PooledConnection> held;
  for (size_t i = 0; i < n; ++i) {
    auto c = pool.acquire();
    if (!c) {
      ADD_FAILURE() << c.error().debug();
      break;
    }
    held.push_back(std::move(c).value());
  }
  return held;
}

TEST(PoolLivenessTest, IdleSessionsKilledByTheServerAreReplaced) {
  constexpr size_t kMax = 4;
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, kMax);
  ASSERT_TRUE(pool);
  std::vector<std::int32_t> pids;
  for (auto& c : borrow(*pool, kMax)) pids.push_back(c->backend_pid());
  ASSERT_EQ(pids.size(), kMax);

  // Every idle session of the pool is terminated, and gone before we go on.
  auto admin = db.connect();
  auto killed = admin->query_scalar<bool>(
      "SELECT bool_and(pg_terminate_backend(pid, 10000)) FROM unnest($1::int4[]) AS pid", Params().add(pids));
  ASSERT_TRUE(killed.ok()) << killed.error().debug();
  ASSERT_TRUE(*killed);

  // The next borrowers, all at once, each get a working session.
  auto held = borrow(*pool, kMax);
  ASSERT_EQ(held.size(), kMax);
  for (auto& c : held) {
    auto one = c->query_scalar<std::int32_t>("SELECT 1");
    EXPECT_TRUE(one.ok()) << one.error().debug();
    EXPECT_EQ(std::count(pids.begin(), pids.end(), c->backend_pid()), 0);
  }
  held.clear();
  // And one after the other.
  for (size_t i = 0; i < kMax; ++i) {
    auto one = pool->query("SELECT 1");
    EXPECT_TRUE(one.ok()) << one.error().debug();
  }
}

TEST(PoolLivenessTest, KilledSessionsDoNotCountAgainstTheLimit) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 1);
  ASSERT_TRUE(pool);
  auto admin = db.connect();
  for (int round = 0; round < 3; ++round) {
    std::int32_t pid = 0;
    {
      auto c = pool->acquire();
      ASSERT_TRUE(c.ok()) << c.error().debug();
      pid = (*c)->backend_pid();
    }
    ASSERT_TRUE(admin->query("SELECT pg_terminate_backend($1, 10000)", Params().add(pid)).ok());
    auto one = pool->query("SELECT 1");
    EXPECT_TRUE(one.ok()) << round << ": " << one.error().debug();
  }
}

// What one borrower may change on its session, and how the next one checks
// that it is gone.
struct SessionChange {
  const char* name;
  const char* change;
  const char* check;  // true on a clean session
};

const SessionChange kSessionChanges[] = {
    {"setting", "SET search_path = nowhere", "SELECT current_setting('search_path') = '\"$user\", public'"},
    {"timeout", "SET statement_timeout = '42s'", "SELECT current_setting('statement_timeout') = '0'"},
    {"setting the URL made", "SET application_name = 'other'", "SELECT current_setting('application_name') = 'mine'"},
    {"time zone", "SET TIME ZONE 'Asia/Tokyo'", "SELECT current_setting('TimeZone') = 'UTC'"},
    {"date style", "SET DateStyle = 'German'", "SELECT current_setting('DateStyle') = 'ISO, MDY'"},
    {"role", "SET ROLE pg_monitor", "SELECT current_user = session_user"},
    {"listen", "LISTEN reset_probe", "SELECT count(*) = 0 FROM pg_listening_channels()"},
    {"session lock", "SELECT pg_advisory_lock(4242)",
     "SELECT count(*) = 0 FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"},
    {"shared lock", "SELECT pg_advisory_lock_shared(4243)",
     "SELECT count(*) = 0 FROM pg_locks WHERE locktype = 'advisory' AND pid = pg_backend_pid()"},
    {"temporary table", "CREATE TEMP TABLE reset_probe (v int)", "SELECT to_regclass('pg_temp.reset_probe') IS NULL"},
    {"prepared statement", "PREPARE reset_probe AS SELECT 1", "SELECT count(*) = 0 FROM pg_prepared_statements"},
    {"cursor", "DECLARE reset_probe CURSOR WITH HOLD FOR SELECT 1", "SELECT count(*) = 0 FROM pg_cursors WHERE name = 'reset_probe'"},
};

TEST(PoolHandBackTest, TheNextBorrowerGetsACleanSession) {
  TestDatabase db(TestDatabase::Template::Empty);
  PoolOptions options;
  options.max_connections = 1;
  // A setting of the URL is part of the clean state.
  auto opened = Pool::open(db.url() + "&application_name=mine", options);
  ASSERT_TRUE(opened.ok()) << opened.error().debug();
  auto pool = *opened;
  for (const auto& c : kSessionChanges) {
    SCOPED_TRACE(c.name);
    std::int32_t pid = 0;
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn.ok()) << conn.error().debug();
      pid = (*conn)->backend_pid();
      auto changed = (*conn)->batch(c.change);
      ASSERT_TRUE(changed.ok()) << changed.error().debug();
      auto dirty = (*conn)->query_scalar<bool>(c.check);
      ASSERT_TRUE(dirty.ok()) << dirty.error().debug();
      ASSERT_FALSE(*dirty) << "the change is not visible to its own borrower";
    }
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    auto clean = (*conn)->query_scalar<bool>(c.check);
    ASSERT_TRUE(clean.ok()) << clean.error().debug();
    EXPECT_TRUE(*clean);
    EXPECT_EQ((*conn)->backend_pid(), pid) << "the session was reused, not replaced";
  }
  // A lock its borrower forgot is freed for everyone else without waiting
  // for the session's next borrower.
  {
    auto conn = pool->acquire();
    ASSERT_TRUE((*conn)->query("SELECT pg_advisory_lock(4244)").ok());
  }
  auto other = db.connect();
  bool freed = false;
  for (int i = 0; i < 500 && !freed; ++i) {
    freed = *other->query_scalar<bool>("SELECT pg_try_advisory_lock(4244)");
    if (!freed) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(freed);
}

TEST(PoolHandBackTest, PreparedStatementsSurviveHandBackAndStayCorrect) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 1);
  ASSERT_TRUE(pool);
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->batch("CREATE TABLE probe (a int); INSERT INTO probe VALUES (1)").ok());
  }
  constexpr std::string_view kRead = "SELECT * FROM probe WHERE a >= $1";
  auto prepared_count = [](Connection& c) {
    return *c.query_scalar<std::int64_t>("SELECT count(*) FROM pg_prepared_statements");
  };
  auto read = [&](Connection& c) -> std::string {
    auto r = c.query_prepared(kRead, Params().add(0));
    if (!r) return "error: " + r.error().debug();
    std::string out;
    for (int col = 0; col < r->columns(); ++col) out += r->column_name(col) + ";";
    return out;
  };
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(read(**conn), "a;");
  }
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(prepared_count(**conn), 1) << "the statement was dropped at hand-back";
    EXPECT_EQ(read(**conn), "a;");
    EXPECT_EQ(prepared_count(**conn), 1) << "the statement was prepared again";
    // The table's columns change under the prepared statement.
    ASSERT_TRUE((*conn)->batch("ALTER TABLE probe ADD COLUMN b int").ok());
    EXPECT_EQ(read(**conn), "a;b;");
    // A borrower drops every prepared statement and prepares one of its own.
    ASSERT_TRUE((*conn)->batch("DEALLOCATE ALL; PREPARE mine AS SELECT 1").ok());
  }
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    EXPECT_EQ(prepared_count(**conn), 0);
    EXPECT_EQ(read(**conn), "a;b;");
  }
  // Inside a transaction the changed statement fails the transaction; the
  // session comes back usable and the statement works afterwards.
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE((*conn)->batch("ALTER TABLE probe ADD COLUMN c int").ok());
    ASSERT_TRUE((*conn)->batch("BEGIN").ok());
    EXPECT_NE(read(**conn).rfind("error: ", 0), std::string::npos);
    ASSERT_TRUE((*conn)->batch("ROLLBACK").ok());
    EXPECT_EQ(read(**conn), "a;b;c;");
  }
}

// A reset costs the next borrower a round trip's wait: a session that ran
// only prepared statements goes back without one, any other statement
// (however harmless) brings it back, and after that reset the session
// counts as clean again. What the server last ran on the session tells.
TEST(PoolHandBackTest, OnlyASessionThatRanOtherStatementsIsReset) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 1);
  ASSERT_TRUE(pool);
  auto observer = db.connect();
  constexpr std::string_view kPrepared = "SELECT 'hand-back probe' WHERE $1::int > 0";
  // The last statement the server started on `pid`, once it has stayed the
  // same for a moment (a reset is sent at hand-back without waiting).
  auto last_statement = [&](std::int32_t pid) {
    std::string seen;
    for (int same = 0, i = 0; same < 5 && i < 200; ++i) {
      auto q = observer->query_scalar<std::string>("SELECT query FROM pg_stat_activity WHERE pid = $1",
                                                    Params().add(pid));
      if (!q) return "error: " + q.error().debug();
      same = *q == seen ? same + 1 : 0;
      seen = *q;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return seen;
  };
  struct Case {
    const char* name;
    bool plain_statement;  // besides the prepared one
    bool reset;
  };
  const Case cases[] = {
      {"prepared only, on a fresh session", false, false},
      {"a plain read as well", true, true},
      {"prepared only, after that reset", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int32_t pid = 0;
    {
      auto conn = pool->acquire();
      ASSERT_TRUE(conn.ok()) << conn.error().debug();
      pid = (*conn)->backend_pid();
      if (c.plain_statement) {
        ASSERT_TRUE((*conn)->query("SELECT 1").ok());
      }
      auto r = (*conn)->query_prepared(kPrepared, Params().add(1));
      ASSERT_TRUE(r.ok()) << r.error().debug();
      EXPECT_EQ((*conn)->needs_reset(), c.plain_statement);
    }
    const std::string last = last_statement(pid);
    if (c.reset) {
      EXPECT_EQ(last.rfind("CLOSE ALL;", 0), 0u) << last;
    } else {
      EXPECT_EQ(last, kPrepared);
    }
    // Whichever way it went back, the next borrower finds it usable.
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    EXPECT_EQ((*conn)->backend_pid(), pid);
    EXPECT_FALSE((*conn)->needs_reset());
  }
}

TEST(PoolHandBackTest, ACancellerStopsAtHandBack) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 1);
  ASSERT_TRUE(pool);
  std::optional<Canceller> stale;
  std::int32_t pid = 0;
  {
    auto conn = pool->acquire();
    ASSERT_TRUE(conn.ok()) << conn.error().debug();
    stale = (*conn)->canceller();
    pid = (*conn)->backend_pid();
  }
  // The same session, now someone else's, runs a statement that a cancel
  // would stop.
  auto conn = pool->acquire();
  ASSERT_TRUE(conn.ok()) << conn.error().debug();
  ASSERT_EQ((*conn)->backend_pid(), pid);
  std::thread late([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    auto sent = stale->cancel();
    ASSERT_FALSE(sent.ok());
    EXPECT_EQ(sent.error().kind, DbError::Kind::Usage);
  });
  auto slept = (*conn)->query("SELECT pg_sleep(0.3)");
  late.join();
  EXPECT_TRUE(slept.ok()) << slept.error().debug();
  // Its own canceller works.
  EXPECT_TRUE((*conn)->canceller().cancel().ok());
}

// What monitoring reads of the pool, and the readiness probe on it.
TEST(PoolUsageTest, BorrowedIdleAndWaitingAreCountedAndReadinessAnswers) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 2);
  ASSERT_TRUE(pool);
  auto seen = [&] {
    auto u = pool->usage();
    return std::tuple{u.in_use, u.idle, u.waiting};
  };
  EXPECT_EQ(seen(), std::tuple(0u, 1u, 0u));
  ASSERT_TRUE(check_ready(*pool, std::chrono::seconds(1)));
  EXPECT_EQ(seen(), std::tuple(0u, 1u, 0u));
  {
    auto held = borrow(*pool, 2);
    EXPECT_EQ(seen(), std::tuple(2u, 0u, 0u));
    // A full pool: the probe waits its second and says why it gave up.
    std::thread waiter([&] {
      auto ready = check_ready(*pool, std::chrono::seconds(1));
      ASSERT_FALSE(ready);
      EXPECT_EQ(ready.error().kind, DbError::Kind::PoolTimeout);
    });
    for (int i = 0; i < 200 && std::get<2>(seen()) == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(seen(), std::tuple(2u, 0u, 1u));
    waiter.join();
    EXPECT_EQ(seen(), std::tuple(2u, 0u, 0u));
  }
  EXPECT_EQ(seen(), std::tuple(0u, 2u, 0u));
  EXPECT_TRUE(check_ready(*pool, std::chrono::seconds(1)));
}

// A server that took the probe and never answers: its backend is stopped.
// The probe gives up at its deadline, and the session it was on is closed
// rather than handed out again with the statement still running.
TEST(PoolUsageTest, ReadinessGivesUpOnASessionThatNeverAnswers) {
  TestDatabase db(TestDatabase::Template::Empty);
  auto pool = open_pool(db, 1);
  ASSERT_TRUE(pool);
  int pid = 0;
  {
    auto held = borrow(*pool, 1);
    // Prepared, so that the session goes back needing no reset: the stopped
    // backend then owes nothing but the probe's answer.
    auto got = held.front()->query_prepared("SELECT pg_backend_pid() AS pid", {});
    ASSERT_TRUE(got.ok());
    auto row = got->first();
    ASSERT_TRUE(row.ok());
    auto read = row->get<std::int32_t>("pid");
    ASSERT_TRUE(read.ok());
    pid = *read;
  }
  if (::kill(pid, SIGSTOP) != 0) GTEST_SKIP() << "cannot stop the server's backend from this user";
  auto ready = check_ready(*pool, std::chrono::milliseconds(300));
  ::kill(pid, SIGCONT);
  ASSERT_FALSE(ready);
  EXPECT_EQ(ready.error().kind, DbError::Kind::Connection);
  EXPECT_NE(ready.error().message.find("no answer within"), std::string::npos) << ready.error().message;
  auto u = pool->usage();
  EXPECT_EQ(std::tuple(u.in_use, u.idle), std::tuple(0u, 0u));
  EXPECT_TRUE(check_ready(*pool, std::chrono::seconds(5)));
}

}  // namespace
}  // namespace qel::db
