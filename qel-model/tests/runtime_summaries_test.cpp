// The per-queue fold of what runtime instances report: counts, the work in
// flight and held back, and which configuration the queue is shown with.
#include "admin/runtime_summaries.h"

#include <gtest/gtest.h>

namespace qel::admin {
namespace {


// Folds hand-built instance entries with QueueRuntimeSummary::from_instances and checks the
// counts, the work totals and the configuration that comes out. The two builders keep the cases
// short: config() gives one baseline which a test varies by a field or two, and entry() wraps it
// with the live and healthy flags and the work counts. The last two tests call equivalent() and
// representative_queue_config() directly, so the comparison and the choice are also pinned apart
// from the fold.
QueueRuntimeConfigSnapshot config(QueueRuntimeMode mode = QueueRuntimeMode::Weighted) {
  QueueRuntimeConfigSnapshot c;
  c.mode = mode;
  c.max_workers = 4;
  c.poll_interval_ms = 1000;
  c.deadline_duration_secs = 60;
  c.priority_aging_interval_secs = 30;
  return c;
}

// Healthy is combined with live, so a stale entry reaches the fold already marked unhealthy. An
// omitted held means the instance reports no held count, which is not the same as reporting 0.
QueueRuntimeEntry entry(bool live, bool healthy, QueueRuntimeConfigSnapshot c, std::uint32_t in_flight = 0,
                        std::optional<std::uint32_t> held = std::nullopt) {
  return {live, live && healthy, {"q", in_flight, held, std::move(c)}};
}

TEST(QueueRuntimeSummary, CountsLiveStaleHealthyAndWorkInFlight) {
  // Only the live entries add up: 3 + 4 = 7 in flight, while the stale entry's 100 and 50 are left
  // out. The missing held count adds nothing and does not turn the total into null, so 2 stays 2.
  const auto s = QueueRuntimeSummary::from_instances(
      "q", {entry(true, true, config(), 3, 2), entry(true, false, config(), 4, std::nullopt),
            entry(false, true, config(), 100, 50)});
  EXPECT_EQ(s.instance_count, 3u);
  EXPECT_EQ(s.live_instances, 2u);
  EXPECT_EQ(s.stale_instances, 1u);
  EXPECT_EQ(s.healthy_instances, 1u);  // the stale instance's "healthy" does not count
  EXPECT_EQ(s.total_in_flight, 7u);
  EXPECT_EQ(s.overflow_held_total, 2u);
  EXPECT_FALSE(s.config_mismatch);
}

TEST(QueueRuntimeSummary, AllStaleChoosesAmongAllAndHoldsNothing) {
  const auto s = QueueRuntimeSummary::from_instances("q", {entry(false, true, config(), 5, 9)});
  EXPECT_EQ(s.live_instances, 0u);
  EXPECT_EQ(s.stale_instances, 1u);
  EXPECT_EQ(s.total_in_flight, 0u);
  // With no live instance the stale ones become candidates, so a configuration is still shown
  // although their 5 and 9 are not counted.
  ASSERT_TRUE(s.config.has_value());
  EXPECT_EQ(s.overflow_held_total, 0u);
}

TEST(QueueRuntimeSummary, HardReservedHasNoOverflowTotal) {
  const auto s =
      QueueRuntimeSummary::from_instances("q", {entry(true, true, config(QueueRuntimeMode::HardReserved), 1, 7)});
  // The instance is live and reports 7 held, yet the total is absent rather than 0 or 7, because
  // the shown configuration is hard reserved.
  EXPECT_EQ(s.overflow_held_total, std::nullopt);
  EXPECT_EQ(write_json(JsonLayout::Compact, [&](JsonWriter& w) { s.write_json(w); }),
            R"({"queue":"q","instance_count":1,"live_instances":1,"stale_instances":0,)"
            R"("healthy_instances":1,"total_in_flight":1,"overflow_held_total":null,)"
            R"("config_mismatch":false,"config":{"mode":"hard_reserved","max_workers":4,"min_workers":null,)"
            R"("weight":null,"global_max_workers":null,"poll_interval_ms":1000,"deadline_duration_secs":60,)"
            R"("priority_aging_interval_secs":30,"claimers":null,"claim_batch_size":null,"dlq_enabled":null,)"
            R"("rate_limit":null}})");
}

TEST(QueueRuntimeSummary, ChosenConfigurationAndMismatch) {
  auto tuned = config();
  tuned.claimers = 8;
  tuned.claim_batch_size = 100;
  auto with_dlq = config();
  with_dlq.dlq_enabled = true;
  auto wider = config();
  wider.max_workers = 16;
  auto limited = config();
  limited.rate_limit = RateLimitSnapshot{2.5, 10};

  // The chosen_ fields tell which entry won: 4 is the baseline's max_workers and 16 would be the
  // wider one. An empty chosen_dlq expects a configuration that says nothing about dlq_enabled.
  struct Case {
    const char* name;
    std::vector<QueueRuntimeEntry> entries;
    bool mismatch;
    std::optional<std::uint32_t> chosen_max_workers;
    std::optional<bool> chosen_dlq;
  };
  const std::vector<Case> cases = {
      {"claim tuning is not compared", {entry(true, true, config()), entry(true, true, tuned)}, false, 4, {}},
      {"a later equal one that says dlq_enabled is shown",
       {entry(true, true, config()), entry(true, true, with_dlq)}, false, 4, true},
      {"max_workers differs: the first is shown", {entry(true, true, config()), entry(true, true, wider)}, true, 4, {}},
      {"a rate limit on one side only differs", {entry(true, true, config()), entry(true, true, limited)}, true, 4, {}},
      {"stale instances are no candidates while one is live",
       {entry(false, true, wider), entry(true, true, config())}, false, 4, {}},
  };
  for (const auto& c : cases) {
    const auto s = QueueRuntimeSummary::from_instances("q", c.entries);
    EXPECT_EQ(s.config_mismatch, c.mismatch) << c.name;
    // The checks below dereference config, so a missing one has to end the test here.
    ASSERT_TRUE(s.config.has_value()) << c.name;
    EXPECT_EQ(s.config->max_workers, c.chosen_max_workers) << c.name;
    EXPECT_EQ(s.config->dlq_enabled, c.chosen_dlq) << c.name;
  }
}

// An absent dlq_enabled matches either value, so equivalence is not transitive: on and off each
// match the baseline but not each other.
TEST(QueueRuntimeSummary, EquivalentWhenDlqEnabledAbsentOnEitherSide) {
  auto on = config(), off = config();
  on.dlq_enabled = true;
  off.dlq_enabled = false;
  EXPECT_TRUE(equivalent(config(), on));
  EXPECT_TRUE(equivalent(off, config()));
  EXPECT_FALSE(equivalent(on, off));
}

// The representative of a list alone, as the summary passes it its
// candidates.
TEST(QueueRuntimeSummary, RepresentativeOfAList) {
  auto a = config();
  auto b = config();
  b.dlq_enabled = true;
  b.claimers = 3;  // the whole record stands, with its own claim tuning
  auto c = config();
  c.dlq_enabled = false;
  c.max_workers = 9;
  // An empty candidate list gives no configuration at all, not a default one.
  EXPECT_EQ(representative_queue_config({}), std::nullopt);
  auto chosen = representative_queue_config({a, b});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->dlq_enabled, true);
  EXPECT_EQ(chosen->claimers, 3);
  // Here c also states dlq_enabled, but its max_workers of 9 makes it differ from a, so it cannot
  // replace the first entry.
  chosen = representative_queue_config({a, c});
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->dlq_enabled, std::nullopt);
  EXPECT_EQ(chosen->max_workers, 4u);
}

}  // namespace
}  // namespace qel::admin
