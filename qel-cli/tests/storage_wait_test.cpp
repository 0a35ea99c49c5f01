// The finalize wait loop, run against a real database with a fake clock and
// sleep; and the duration grammar of its cap.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include <signal.h>
#include <unistd.h>

#include <functional>
#include <thread>

#include "duration.h"
#include "storage_wait.h"
#include "test_database.h"
#include "util/log.h"

namespace qel::cli {
namespace {

using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::TestDatabase;

struct DurationCase {
  const char* text;
  std::uint64_t secs;
  std::uint32_t nanos;
};

TEST(DurationTest, ValidTexts) {
  // Parts add up in whatever order they come and a unit may repeat: "30m2h" is 1800 + 7200 = 9000
  // seconds. Milliseconds carry into seconds, so "1500ms" is 1 second and 500000000 nanoseconds.
  // Whitespace is dropped at both ends only, including the Unicode spaces U+3000 and U+00A0.
  for (const auto& c : {DurationCase{"10m", 600, 0}, DurationCase{"2h30m", 9000, 0}, DurationCase{"30m2h", 9000, 0},
                        DurationCase{"90s", 90, 0}, DurationCase{"1500ms", 1, 500'000'000}, DurationCase{"1m1m", 120, 0},
                        DurationCase{"0s", 0, 0}, DurationCase{" 5m\t\n", 300, 0}, DurationCase{"\u3000 5m\u00a0", 300, 0},
                        DurationCase{"999ms1ms", 1, 0}, DurationCase{"007s", 7, 0},
                        DurationCase{"18446744073709551615ms", 18446744073709551ULL, 615'000'000},
                        DurationCase{"18446744073709551s", 18446744073709551ULL, 0}}) {
    auto d = parse_duration(c.text);
    ASSERT_TRUE(d.ok()) << c.text << ": " << d.error();
    EXPECT_EQ(d->secs, c.secs) << c.text;
    EXPECT_EQ(d->nanos, c.nanos) << c.text;
  }
}

TEST(DurationTest, RefusedTextsAndTheirMessages) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Two failures of size differ: a number that does not fit 64 bits is a "bad number", while one
  // that fits but grows too large with its unit is a "duration overflow". Units are
  // case-sensitive, and the full run of letters is taken as the unit, so "5mms" names "mms".
  // Whitespace inside the text is refused, and control or invisible characters appear escaped in
  // the message.
  for (const auto& c : {
           Case{"", "empty duration"},
           Case{" \t\u2003", "empty duration"},
           Case{"5 m", "unexpected character ' '"},
           Case{"1.5h", "unexpected character '.'"},
           Case{"-5m", "unexpected character '-'"},
           Case{"5m\tx", "unexpected character '\\t'"},
           Case{"5m'", "unexpected character '\\''"},
           Case{"5\"s", "unexpected character '\"'"},
           Case{"5\\s", "unexpected character '\\\\'"},
           Case{"5\u00e9s", "unexpected character '\u00e9'"},
           Case{"5\u200bs", "unexpected character '\\u{200b}'"},
           Case{"m", "unit 'm' has no number before it"},
           Case{"5mms", "unknown unit 'mms' (expected ms/s/m/h/d)"},
           Case{"10", "trailing number \"10\" has no unit (use s/m/h/d/ms)"},
           Case{"5m10", "trailing number \"10\" has no unit (use s/m/h/d/ms)"},
           Case{"10x", "unknown unit 'x' (expected ms/s/m/h/d)"},
           Case{"10M", "unknown unit 'M' (expected ms/s/m/h/d)"},
           Case{"10min", "unknown unit 'min' (expected ms/s/m/h/d)"},
           Case{"18446744073709551615h", "duration overflow"},
           Case{"18446744073709551615s", "duration overflow"},
           Case{"18446744073709551616s",
                "bad number \"18446744073709551616\": number too large to fit in target type"},
           Case{"99999999999999999999m", "bad number \"99999999999999999999\": number too large to fit in target type"},
       }) {
    auto d = parse_duration(c.text);
    ASSERT_FALSE(d.ok()) << c.text;
    EXPECT_EQ(d.error(), c.message) << c.text;
  }
  // parts that fit one by one but not in sum
  std::string many;
  // 1000 parts make 18446744073709551000 seconds, which still fits 64 bits; the 1001st takes the
  // sum past 18446744073709551615.
  for (int i = 0; i < 1001; ++i) many += "18446744073709551s";
  EXPECT_EQ(parse_duration(many).error(), "duration overflow");
}

TEST(DurationTest, ShortNotation) {
  // From one second up the value is shown in seconds with trailing zeros of the fraction cut, so
  // 1500 ms gives "1.5s" but 1 s 1 ms keeps its inner zeros as "1.001s". Below that it is in
  // milliseconds, and zero is "0ns".
  for (auto [text, shown] : {std::pair{"10m", "600s"}, std::pair{"2h30m", "9000s"}, std::pair{"1500ms", "1.5s"},
                             std::pair{"250ms", "250ms"}, std::pair{"0s", "0ns"}, std::pair{"1s1ms", "1.001s"},
                             std::pair{"3s", "3s"}}) {
    EXPECT_EQ(format_duration(*parse_duration(text)), shown) << text;
  }
}

TEST(DurationTest, WaitCap) {
  // An empty text is a success that holds no cap, while a single space is an error. Callers
  // therefore unwrap twice: first the result, then the optional inside it.
  auto none = parse_wait_cap("");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->has_value());
  EXPECT_EQ((*parse_wait_cap("90s"))->secs, 90u);
  EXPECT_EQ(parse_wait_cap(" ").error(), "--wait: invalid duration \" \": empty duration");
  EXPECT_EQ(parse_wait_cap("10x").error(), "--wait: invalid duration \"10x\": unknown unit 'x' (expected ms/s/m/h/d)");
  EXPECT_EQ(parse_wait_cap("a\"b").error(), "--wait: invalid duration \"a\\\"b\": unit 'a' has no number before it");
}

// Time moves only when the loop sleeps. Hooks let a test change the database
// between polls, just before the cap check, or just before finalizing.
class FakeEnv : public WaitEnv {
 public:
  // The hook runs before the time is returned and gets the time elapsed since start, so a test can
  // act at a chosen moment of the wait.
  std::chrono::steady_clock::time_point now() override {
    if (on_now) on_now(clock - start);
    return clock;
  }
  // The pause is recorded and the clock moved before the hook runs, so the hook sees a count
  // starting at 1. False means the pause was interrupted: with interrupt_during_sleep at 1 the
  // first sleep already returns false.
  bool sleep_for(nanoseconds d) override {
    sleeps.push_back(d);
    clock += d;
    if (on_sleep) on_sleep(sleeps.size());
    return !interrupt_during_sleep || sleeps.size() < *interrupt_during_sleep;
  }
  // The hook gets the number of this check, counted from 1, before the answer is given. Once
  // interrupt_at_check is reached, later checks stay true as well.
  bool interrupted() override {
    ++interrupt_checks;
    if (on_check) on_check(interrupt_checks);
    return interrupt_at_check && interrupt_checks >= *interrupt_at_check;
  }

  // Must stay above clock, which is initialised from it.
  const std::chrono::steady_clock::time_point start{std::chrono::hours(1)};
  std::chrono::steady_clock::time_point clock = start;
  std::vector<nanoseconds> sleeps;
  std::function<void(std::size_t)> on_sleep;
  std::function<void(std::chrono::steady_clock::duration)> on_now;
  std::function<void(int)> on_check;
  std::optional<std::size_t> interrupt_during_sleep;
  std::optional<int> interrupt_at_check;
  int interrupt_checks = 0;
};

class WaitAndFinalizeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Keeps the last 200 events, formatted as level and message, so expected lines can begin with
    // "info" or "warning". Older events drop out of a long wait.
    sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(200);
    sink->set_pattern("%l %v");
    auto logger = log::target("qel::storage_wait");
    // The logger outlives the test, so its own sinks are kept here and put back in TearDown.
    saved_sinks = logger->sinks();
    logger->sinks() = {sink};
    logger->set_level(spdlog::level::info);
  }
  void TearDown() override { log::target("qel::storage_wait")->sinks() = saved_sinks; }

  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }
  void add_runtime(const std::string& capability, const std::string& role) {
    exec("INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, snapshot_interval_ms, healthy,"
         " postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader, storage_capability,"
         " transition_role) VALUES (gen_random_uuid(), 1, 'w', now(), 1000, TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, '" +
         capability + "', '" + role + "')");
  }
  // Mixed transition with a clear finalize gate.
  void enter_mixed_transition() {
    exec("SELECT qel.storage_prepare('queue_storage', '{\"schema\": \"qel\"}')");
    add_runtime("queue_storage", "queue_storage_target");
    exec("SELECT qel.storage_enter_mixed_transition()");
  }
  std::string state() { return *conn->query_scalar<std::string>("SELECT state FROM qel.storage_transition_state"); }
  // Uses the fixture's env; tests that need fresh counters or other hooks build a second FakeEnv
  // and call wait_and_finalize directly.
  ModelResult<FinalizeWaitOutcome> run(std::optional<Duration> cap) { return wait_and_finalize(db.pool(), cap, env); }
  std::vector<std::string> events() { return sink->last_formatted(); }
  // Matches a part of an event, so a test may give just the stretch it cares about.
  bool logged(const std::string& line) {
    for (const auto& e : events()) {
      if (e.find(line) != std::string::npos) return true;
    }
    return false;
  }

  TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
  FakeEnv env;
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
  std::vector<spdlog::sink_ptr> saved_sinks;
};

// The one poll finds the gate clear, but that makes a streak of 1 where 2 are required. With the
// cap already used up at 0 seconds there is no pause and no second poll, so the state stays as it
// was.
TEST_F(WaitAndFinalizeTest, ZeroCapPollsOnceAndTimesOutEvenWhenClear) {
  enter_mixed_transition();
  auto outcome = run(Duration{});
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  ASSERT_TRUE(std::holds_alternative<FinalizeWaitOutcome::TimedOut>(outcome->value));
  EXPECT_TRUE(env.sleeps.empty());
  EXPECT_EQ(state(), "mixed_transition");
  EXPECT_TRUE(logged("info storage finalize --wait: starting poll_interval_secs=5 required_ready_streak=2 wait_cap_secs=0"));
  EXPECT_TRUE(logged("warning storage finalize --wait: cap reached iteration=1 elapsed_secs=0 cap_secs=0"));
}

// The first poll is clear at 0 seconds. The usual pause of 5 would overrun the cap, so it is cut
// to 3, and the second clear poll completes the streak exactly at the cap. Finalizing must win
// over timing out there.
TEST_F(WaitAndFinalizeTest, ShortCapShortensTheLastPauseAndStillFinalizes) {
  enter_mixed_transition();
  auto outcome = run(Duration{3, 0});
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  ASSERT_TRUE(std::holds_alternative<FinalizeWaitOutcome::Finalized>(outcome->value));
  EXPECT_EQ(env.sleeps, (std::vector<nanoseconds>{seconds(3)}));
  EXPECT_EQ(std::get<FinalizeWaitOutcome::Finalized>(outcome->value).report.state, "active");
  EXPECT_EQ(state(), "active");
  EXPECT_TRUE(logged("info storage finalize --wait: gates clear, invoking finalize iteration=2 elapsed_secs=3"));
}

TEST_F(WaitAndFinalizeTest, ARegressionResetsTheStreak) {
  enter_mixed_transition();
  // clear, blocked, clear, clear
  env.on_sleep = [&](std::size_t n) {
    // The added runtime blocks poll 2 and resets the streak of 1; its removal makes polls 3 and 4
    // clear, which is a new streak of 2. That takes three pauses of 5 seconds, hence
    // elapsed_secs=15 at iteration 4.
    if (n == 1) add_runtime("canonical", "auto");
    if (n == 2) exec("DELETE FROM qel.runtime_instances WHERE storage_capability = 'canonical'");
  };
  auto outcome = run(std::nullopt);
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  ASSERT_TRUE(std::holds_alternative<FinalizeWaitOutcome::Finalized>(outcome->value));
  EXPECT_EQ(env.sleeps, (std::vector<nanoseconds>(3, seconds(5))));
  EXPECT_TRUE(logged("info storage finalize --wait: starting poll_interval_secs=5 required_ready_streak=2"));
  // Without a cap the starting line leaves the field out instead of printing a zero.
  EXPECT_FALSE(logged("wait_cap_secs"));
  EXPECT_TRUE(logged("info storage finalize --wait: ready observation iteration=1 ready_streak=1 "
                     "required_ready_streak=2 state=mixed_transition"));
  EXPECT_TRUE(logged("warning storage finalize --wait: readiness regressed, resetting streak iteration=2 blocker_count=1"));
  EXPECT_TRUE(logged("info storage finalize --wait: still blocked iteration=2 state=mixed_transition "
                     "canonical_live_backlog=0 blocker_count=1 blockers=[\"1 canonical-only runtime(s) are still live\"]"));
  EXPECT_TRUE(logged("ready observation iteration=4 ready_streak=2"));
  EXPECT_TRUE(logged("gates clear, invoking finalize iteration=4 elapsed_secs=15"));
  int regressions = 0;
  for (const auto& e : events()) regressions += e.find("readiness regressed") != std::string::npos;
  EXPECT_EQ(regressions, 1);
  EXPECT_EQ(state(), "active");
}

TEST_F(WaitAndFinalizeTest, CapReachedReturnsTheReportReadAfterIt) {
  exec("SELECT qel.storage_prepare('other', '{}')");  // two finalize blockers
  bool added = false;
  // Fires on the first clock reading at or past the cap, after poll 121 has been read with two
  // blockers. The returned report must show three, which proves that it was read again after the
  // cap. The flag prevents a second insert when the clock is read once more.
  env.on_now = [&](auto elapsed) {
    if (elapsed >= std::chrono::minutes(10) && !added) {
      add_runtime("canonical", "auto");
      added = true;
    }
  };
  auto outcome = run(*parse_duration("10m"));
  ASSERT_TRUE(outcome.ok()) << outcome.error().debug();
  ASSERT_TRUE(std::holds_alternative<FinalizeWaitOutcome::TimedOut>(outcome->value));
  // 600 seconds in pauses of 5 make 120 sleeps, with one poll before the first and one after each:
  // 121 iterations.
  EXPECT_EQ(env.sleeps.size(), 120u);
  EXPECT_EQ(std::get<FinalizeWaitOutcome::TimedOut>(outcome->value).report.finalize_blockers.size(), 3u);
  EXPECT_TRUE(logged("still blocked iteration=121 state=prepared canonical_live_backlog=0 blocker_count=2"));
  EXPECT_FALSE(logged("readiness regressed"));  // blocked from the first poll on
  EXPECT_TRUE(logged("warning storage finalize --wait: cap reached iteration=121 elapsed_secs=600 cap_secs=600"));
  EXPECT_EQ(state(), "prepared");
}

TEST_F(WaitAndFinalizeTest, AnInterruptNeverFinalizes) {
  enter_mixed_transition();
  // The sleep itself reports the interrupt, so the wait ends without a second poll.
  env.interrupt_during_sleep = 1;  // clear once, then Ctrl-C while sleeping
  auto during_sleep = run(std::nullopt);
  ASSERT_TRUE(during_sleep.ok()) << during_sleep.error().debug();
  EXPECT_TRUE(std::holds_alternative<FinalizeWaitOutcome::Interrupted>(during_sleep->value));
  EXPECT_EQ(state(), "mixed_transition");

  // Ctrl-C arriving while the second clear poll runs: the streak is complete
  // but finalize is not called.
  FakeEnv late;
  // Two clear polls need only one pause between them, which the sleep count below confirms; the
  // third check is the last chance to stop.
  late.interrupt_at_check = 3;  // before poll 1, before poll 2, before finalize
  auto before_finalize = wait_and_finalize(db.pool(), std::nullopt, late);
  ASSERT_TRUE(before_finalize.ok()) << before_finalize.error().debug();
  EXPECT_TRUE(std::holds_alternative<FinalizeWaitOutcome::Interrupted>(before_finalize->value));
  EXPECT_EQ(late.sleeps.size(), 1u);
  EXPECT_EQ(state(), "mixed_transition");
}

TEST_F(WaitAndFinalizeTest, ErrorsEndTheWaitWithoutRetry) {
  enter_mixed_transition();
  // The gate closes between the last clear poll and the finalize (checks:
  // before poll 1, before poll 2, before finalize): the database refuses,
  // and that refusal is the outcome.
  FakeEnv racing;
  // The hook only inserts a job and no interrupt is set, so the check answers false and the loop
  // goes on to call finalize. The new job makes the canonical live backlog 1, which is what the
  // refusal names.
  racing.on_check = [&](int n) {
    if (n == 3) exec("INSERT INTO qel.jobs_hot (kind) VALUES ('k')");
  };
  auto refused = wait_and_finalize(db.pool(), std::nullopt, racing);
  ASSERT_FALSE(refused.ok());
  EXPECT_NE(refused.error().debug().find("cannot finalize while canonical live backlog is 1"), std::string::npos)
      << refused.error().debug();
  EXPECT_EQ(state(), "mixed_transition");

  // A failed poll ends the wait at once.
  env.on_sleep = [&](std::size_t) { exec("DELETE FROM qel.storage_transition_state"); };
  auto failed = run(std::nullopt);
  ASSERT_FALSE(failed.ok());
  ASSERT_NE(failed.error().database_error(), nullptr);
  EXPECT_EQ(failed.error().database_error()->kind, db::DbError::Kind::RowNotFound);
  EXPECT_EQ(env.sleeps.size(), 1u);
}

TEST(SystemWaitEnvTest, SigintCutsTheSleepShortAndTheHandlerIsRestored) {
  {
    SystemWaitEnv env;
    EXPECT_FALSE(env.interrupted());
    EXPECT_TRUE(env.sleep_for(std::chrono::milliseconds(20)));
    // Sends a real SIGINT to the whole process while the main thread is in its 30 second sleep.
    // The 10 second bound below leaves ample room for a slow machine and still tells a cut sleep
    // from a full one.
    std::thread ctrl_c([] {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      kill(getpid(), SIGINT);
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(env.sleep_for(seconds(30)));
    EXPECT_LT(std::chrono::steady_clock::now() - start, seconds(10));
    EXPECT_TRUE(env.interrupted());
    // The interrupt is remembered: a sleep begun after it also reports false.
    EXPECT_FALSE(env.sleep_for(seconds(30)));
    ctrl_c.join();
  }
  struct sigaction current {};
  // A null new action only reads the current one. The block above has ended, so env is destroyed
  // and the default handling should be back.
  sigaction(SIGINT, nullptr, &current);
  EXPECT_EQ(current.sa_handler, SIG_DFL);
}

// The body runs in a child process, since the second signal is meant to end it. Exit code 130 is
// 128 plus 2, the number of SIGINT, as shells report it. If the handler did not exit, the child
// would run past its sleep and fail the test.
TEST(SystemWaitEnvDeathTest, SecondSigintEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        SystemWaitEnv env;
        raise(SIGINT);
        raise(SIGINT);
        std::this_thread::sleep_for(seconds(30));
      },
      ::testing::ExitedWithCode(130), "");
}

}  // namespace
}  // namespace qel::cli
