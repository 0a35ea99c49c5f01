// Reads made on an event loop: answered there, with the session back in the
// pool before the answer is given; declined (nothing sent, no answer) when
// they could block; and a loop that stops with a read in flight leaves the
// pool a session it closes, not one a later borrower finds mid-batch.
#include "loop_read.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <thread>

#include "test_database.h"

namespace qel::ui {
namespace {

using qel::testing::TestDatabase;

class LoopReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    db::PoolOptions options;
    options.max_connections = 1;
    options.acquire_timeout = std::chrono::seconds(5);
    auto opened = db::Pool::open(db_.url(), options);
    ASSERT_TRUE(opened.ok()) << opened.error().debug();
    pool_ = *opened;
  }

  // Runs `sql` once the ordinary way, which prepares it on the session.
  void prepare(const std::string& sql) {
    auto r = pool_->query_prepared(sql);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  TestDatabase db_{TestDatabase::Template::Empty};
  std::shared_ptr<db::Pool> pool_;
  const db::Params none_;
};

TEST_F(LoopReadTest, AnswersOnTheLoopWithTheSessionAlreadyBack) {
  const std::string sql = "SELECT 40 + 2 AS n";
  prepare(sql);
  const std::vector<db::Statement> reads = {{sql, &none_}, {sql, &none_}};
  boost::asio::io_context loop;
  std::optional<Outcomes> answer;
  bool session_back = false;
  std::thread::id answered_on;
  ASSERT_TRUE(read_on_loop(loop.get_executor(), *pool_, reads, [&](std::optional<Outcomes> outcomes) {
    answer = std::move(outcomes);
    answered_on = std::this_thread::get_id();
    session_back = pool_->try_acquire().has_value();
  }));
  loop.run();
  ASSERT_TRUE(answer);
  ASSERT_EQ(answer->size(), 2u);
  for (auto& outcome : *answer) {
    ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
    EXPECT_EQ(*outcome->row(0).get<std::int32_t>("n"), 42);
  }
  EXPECT_EQ(answered_on, std::this_thread::get_id());
  EXPECT_TRUE(session_back);
}

TEST_F(LoopReadTest, DeclinesWhatCouldBlock) {
  const std::string sql = "SELECT 1";
  boost::asio::io_context loop;
  int answers = 0;
  auto count = [&](std::optional<Outcomes>) { ++answers; };
  const std::vector<db::Statement> reads = {{sql, &none_}};
  // Not prepared on the session yet.
  EXPECT_FALSE(read_on_loop(loop.get_executor(), *pool_, reads, count));
  prepare(sql);
  // No loop.
  EXPECT_FALSE(read_on_loop({}, *pool_, reads, count));
  // The pool's only session is borrowed.
  {
    auto held = pool_->acquire();
    ASSERT_TRUE(held.ok());
    EXPECT_FALSE(read_on_loop(loop.get_executor(), *pool_, reads, count));
  }
  loop.run();
  EXPECT_EQ(answers, 0);
  EXPECT_TRUE(read_on_loop(loop.get_executor(), *pool_, reads, count));
  loop.restart();
  loop.run();
  EXPECT_EQ(answers, 1);
}

TEST_F(LoopReadTest, ALoopThatStopsMidReadLeavesNoHalfReadSession) {
  const std::string slow = "SELECT pg_sleep(0.3)";
  prepare(slow);
  std::int32_t pid = 0;
  {
    auto conn = pool_->acquire();
    ASSERT_TRUE(conn.ok());
    pid = (*conn)->backend_pid();
  }
  bool answered = false;
  {
    boost::asio::io_context loop;
    const std::vector<db::Statement> reads = {{slow, &none_}};
    ASSERT_TRUE(read_on_loop(loop.get_executor(), *pool_, reads, [&](std::optional<Outcomes>) { answered = true; }));
    loop.run_for(std::chrono::milliseconds(20));
  }
  EXPECT_FALSE(answered);
  auto next = pool_->acquire();
  ASSERT_TRUE(next.ok()) << next.error().debug();
  EXPECT_NE((*next)->backend_pid(), pid) << "the session with a batch in flight came back";
  auto r = (*next)->query_scalar<std::int32_t>("SELECT 7");
  ASSERT_TRUE(r.ok()) << r.error().debug();
  EXPECT_EQ(*r, 7);
}

}  // namespace
}  // namespace qel::ui
