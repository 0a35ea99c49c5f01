// Runtime instances: the liveness verdict, the parsed storage fields, and the
// list read from qel.runtime_instances.
#include <gtest/gtest.h>

#include <boost/uuid/uuid_io.hpp>

#include <limits>
#include <map>

#include "admin/runtime_instance.h"
#include "test_database.h"

namespace qel::admin {
namespace {

using std::chrono::milliseconds;
using testing::TestDatabase;

// Rows are turned into RuntimeInstance values in two ways. The first tests build a row in memory
// and pass it to from_row with a fixed current time, which pins the liveness window and the checks
// on the two storage texts without a database. The later tests insert rows by SQL and call
// list_runtime_instances, which adds sorting, column decoding and the rule that one unreadable row
// fails the whole list.
const Timestamp kNow = *parse_rfc3339("2024-05-01T12:00:00Z");

// Both storage texts are valid here, because from_row returns an error for a bad one and no
// verdict would be reached. A positive `ago` lies in the past, a negative one in the future.
RuntimeInstanceRow row_seen(milliseconds ago, std::int64_t interval_ms) {
  RuntimeInstanceRow r;
  r.version = "1.0.0";
  r.storage_capability = "canonical";
  r.transition_role = "auto";
  r.started_at = kNow - std::chrono::hours(1);
  r.last_seen_at = kNow - ago;
  r.snapshot_interval_ms = interval_ms;
  return r;
}

struct Liveness {
  // The name becomes the suffix of the generated test name, so it must be unique and use only
  // letters, digits and underscores.
  const char* name;
  milliseconds seen_ago;
  std::int64_t interval_ms;
  bool stale;
};

class LivenessTest : public ::testing::TestWithParam<Liveness> {};

// The window is three times the snapshot interval but at least 30 seconds, and its end still
// counts as live. An interval of 15,000 ms gives 45,000 ms: seen 45,000 ms ago is live, 45,001 ms
// ago is stale.
TEST_P(LivenessTest, StaleOnlyAfterTheWindowEnds) {
  const auto& c = GetParam();
  auto instance = RuntimeInstance::from_row(row_seen(c.seen_ago, c.interval_ms), kNow);
  ASSERT_TRUE(instance.ok()) << instance.error().debug();
  EXPECT_EQ(instance->stale, c.stale);
}

// Intervals of 0, 1000, 5000 and -5000 ms all give less than 30 seconds when tripled, so the floor
// applies to them. For the two overflow cases the instance was last seen about a hundred years
// ago, so only the overflow rule can make it live. Half of the maximum fits by itself and
// overflows only when tripled.
INSTANTIATE_TEST_SUITE_P(
    Windows, LivenessTest,
    ::testing::Values(
        // three intervals, at least 30 s; the window's last instant is live
        Liveness{"floor_exactly_at_end", milliseconds(30'000), 1000, false},
        Liveness{"floor_one_ms_past", milliseconds(30'001), 1000, true},
        Liveness{"zero_interval", milliseconds(30'000), 0, false},
        Liveness{"negative_interval", milliseconds(30'001), -5000, true},
        Liveness{"five_seconds", milliseconds(30'001), 5000, true},
        Liveness{"fifteen_seconds", milliseconds(45'000), 15'000, false},
        Liveness{"fifteen_seconds_past", milliseconds(45'001), 15'000, true},
        // milliseconds count: 10.5 s gives 31.5 s, where the SQL gates say 30
        Liveness{"fractional_interval", milliseconds(31'500), 10'500, false},
        Liveness{"fractional_interval_past", milliseconds(31'501), 10'500, true},
        // a window that overflows counts as live, never as an error
        Liveness{"interval_at_max", milliseconds(86'400'000LL * 365 * 100), std::numeric_limits<std::int64_t>::max(), false},
        Liveness{"interval_times_three_overflows", milliseconds(86'400'000LL * 365 * 100),
                 std::numeric_limits<std::int64_t>::max() / 2, false},
        Liveness{"seen_in_the_future", milliseconds(-60'000), 1000, false}),
    [](const auto& test) { return std::string(test.param.name); });

TEST(RuntimeInstanceTest, WindowEndPastTheTimeRangeCountsAsLive) {
  auto row = row_seen(milliseconds(0), std::numeric_limits<std::int64_t>::max());
  // Only 1000 microseconds remain before the largest representable time, so adding even the
  // 30-second floor would overflow. This covers the addition to last_seen_at, apart from the
  // multiplication of the interval.
  row.last_seen_at = Timestamp(std::chrono::microseconds(std::numeric_limits<std::int64_t>::max() - 1000));
  auto instance = RuntimeInstance::from_row(row, kNow);
  ASSERT_TRUE(instance.ok()) << instance.error().debug();
  EXPECT_FALSE(instance->stale);
}

// Texts must match exactly: a capital letter, an empty text or a trailing space is refused, and
// the message repeats the text unchanged. `canonical` is a valid capability but not a valid role,
// so the two sets cannot be swapped.
TEST(RuntimeInstanceTest, RefusedStorageTextsAreValidationErrors) {
  struct Case {
    const char* capability;
    const char* role;
    const char* debug;
  };
  for (const auto& c : {
           Case{"Canonical", "auto", R"(Validation("invalid storage capability in runtime_instances: Canonical"))"},
           Case{"", "auto", R"(Validation("invalid storage capability in runtime_instances: "))"},
           Case{"canonical", "canonical", R"(Validation("invalid transition_role in runtime_instances: canonical"))"},
           Case{"queue_storage ", "queue_storage_target",
                R"(Validation("invalid storage capability in runtime_instances: queue_storage "))"},
           // the capability is tested before the role
           Case{"bogus", "bogus", R"(Validation("invalid storage capability in runtime_instances: bogus"))"},
       }) {
    auto row = row_seen(milliseconds(0), 1000);
    row.storage_capability = c.capability;
    row.transition_role = c.role;
    auto instance = RuntimeInstance::from_row(row, kNow);
    ASSERT_FALSE(instance.ok()) << c.capability << "/" << c.role;
    EXPECT_EQ(instance.error().debug(), c.debug);
  }
  // Accepted texts must come back from as_str exactly as they were stored.
  for (auto [capability, role] : {std::pair{"canonical_drain_only", "canonical_drain"},
                                  std::pair{"queue_storage", "queue_storage_target"}}) {
    auto row = row_seen(milliseconds(0), 1000);
    row.storage_capability = capability;
    row.transition_role = role;
    auto instance = RuntimeInstance::from_row(row, kNow);
    ASSERT_TRUE(instance.ok()) << instance.error().debug();
    EXPECT_EQ(as_str(instance->storage_capability), capability);
    EXPECT_EQ(as_str(instance->transition_role), role);
  }
}

class RuntimeInstanceListTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    // batch accepts several statements in one string, which later tests use. A failed ASSERT here
    // leaves only this helper; the calling test records the failure and runs on.
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }
  // A row as a worker writes it; `overrides` replaces column values by name.
  void add(const std::string& id, const std::map<std::string, std::string>& overrides = {}) {
    // Values are SQL expressions pasted in as they stand, so text needs its own quotes while now()
    // and NULL must have none. Columns not listed here, such as last_seen_at and queues, get the
    // table's defaults.
    std::map<std::string, std::string> values = {
        {"instance_id", "'" + id + "'"}, {"pid", "7"}, {"version", "'w1'"},
        {"started_at", "now() - interval '1 hour'"}, {"snapshot_interval_ms", "1000"}, {"healthy", "TRUE"},
        {"postgres_connected", "TRUE"}, {"poll_loop_alive", "TRUE"}, {"heartbeat_alive", "TRUE"},
        {"shutting_down", "FALSE"}, {"leader", "FALSE"}};
    // An override may also name a column that has no entry above, in which case it is added to the
    // INSERT.
    for (const auto& [column, value] : overrides) values[column] = value;
    std::string columns, list;
    // Both lists are built in one pass over the map, which keeps each value at the position of its
    // column.
    for (const auto& [column, value] : values) {
      columns += (columns.empty() ? "" : ", ") + column;
      list += (list.empty() ? "" : ", ") + value;
    }
    exec("INSERT INTO qel.runtime_instances (" + columns + ") VALUES (" + list + ")");
  }

  TestDatabase db;
  // The connection is declared after the database it belongs to, so it is opened after it and
  // closed before it.
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(RuntimeInstanceListTest, EmptyTableGivesEmptyList) {
  auto list = list_runtime_instances(*conn);
  ASSERT_TRUE(list.ok()) << list.error().debug();
  EXPECT_TRUE(list->empty());
}

// Row 2 leads although it was last seen two hours ago, because leadership outranks recency. Row 4
// was seen most recently. Rows 1 and 3 get their time from a single UPDATE, where now() has one
// value, so they tie exactly and the start times decide: 10 minutes ago comes before 1 hour ago.
TEST_F(RuntimeInstanceListTest, LeadersFirstThenLatestSeenThenLatestStarted) {
  add("00000000-0000-0000-0000-000000000001");
  add("00000000-0000-0000-0000-000000000002", {{"last_seen_at", "now() - interval '2 hours'"}, {"leader", "TRUE"}});
  add("00000000-0000-0000-0000-000000000003", {{"started_at", "now() - interval '10 minutes'"}});
  add("00000000-0000-0000-0000-000000000004", {{"last_seen_at", "now()"}});
  // 1 and 3 seen at the same instant: the later start comes first
  exec("UPDATE qel.runtime_instances SET last_seen_at = now() - interval '1 minute'"
       " WHERE instance_id IN ('00000000-0000-0000-0000-000000000001', '00000000-0000-0000-0000-000000000003')");
  auto list = list_runtime_instances(*conn);
  ASSERT_TRUE(list.ok()) << list.error().debug();
  std::vector<std::string> order;
  // A UUID prints as 36 characters, so position 35 is the last digit, the one in which these ids
  // differ.
  for (const auto& i : *list) order.push_back(boost::uuids::to_string(i.instance_id).substr(35));
  EXPECT_EQ(order, (std::vector<std::string>{"2", "4", "3", "1"}));
  // stale rows are listed too, marked
  EXPECT_TRUE((*list)[0].stale);
  // Row 4 was seen at insertion, well within the 30-second window that an interval of 1000 ms
  // gives; row 2 is far outside it.
  EXPECT_FALSE((*list)[1].stale);
}

// The times are fixed in the past, so stale is true whenever the test runs. A fraction of .5 is
// written as .500 and a whole second without a fraction. Members with no value appear as null
// instead of being dropped, also inside a queue's config.
TEST_F(RuntimeInstanceListTest, JsonFormHasEveryMemberInOrder) {
  add("6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5",
      {{"started_at", "'2024-05-01T11:00:00Z'"},
       {"last_seen_at", "'2024-05-01T12:00:00.5Z'"},
       {"queues", R"('[{"queue": "mail", "in_flight": 2, "config": {"mode": "weighted", "poll_interval_ms": 1,)"
                  R"( "deadline_duration_secs": 2, "priority_aging_interval_secs": 3}}]')"}});
  auto list = list_runtime_instances(*conn);
  ASSERT_TRUE(list.ok()) << list.error().debug();
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ(qel::write_json(JsonLayout::Compact, [&](JsonWriter& w) { write_value(w, *list); }),
            R"([{"instance_id":"6f1c2d3e-4b5a-4c6d-8e7f-90a1b2c3d4e5","hostname":null,"pid":7,"version":"w1",)"
            R"("storage_capability":"canonical","transition_role":"auto","started_at":"2024-05-01T11:00:00Z",)"
            R"("last_seen_at":"2024-05-01T12:00:00.500Z","snapshot_interval_ms":1000,"stale":true,"healthy":true,)"
            R"("postgres_connected":true,"poll_loop_alive":true,"heartbeat_alive":true,"maintenance_alive":false,)"
            R"("shutting_down":false,"leader":false,"global_max_workers":null,"queues":[{"queue":"mail","in_flight":2,)"
            R"("overflow_held":null,"config":{"mode":"weighted","max_workers":null,"min_workers":null,"weight":null,)"
            R"("global_max_workers":null,"poll_interval_ms":1,"deadline_duration_secs":2,)"
            R"("priority_aging_interval_secs":3,"claimers":null,"claim_batch_size":null,"dlq_enabled":null,)"
            R"("rate_limit":null}}]}])");
}

TEST_F(RuntimeInstanceListTest, NegativeGlobalMaxWorkersIsShownAsAbsent) {
  add("00000000-0000-0000-0000-000000000001", {{"global_max_workers", "-1"}});
  // Being seen a second earlier puts this row second, so the indexes below are certain.
  add("00000000-0000-0000-0000-000000000002", {{"global_max_workers", "16"}, {"last_seen_at", "now() - interval '1 s'"}});
  auto list = list_runtime_instances(*conn);
  ASSERT_TRUE(list.ok()) << list.error().debug();
  EXPECT_FALSE((*list)[0].global_max_workers.has_value());
  EXPECT_EQ((*list)[1].global_max_workers, 16u);
}

TEST_F(RuntimeInstanceListTest, NullQueuesIsRefusedAsNull) {
  // Only possible once the table's own constraint is gone.
  exec("ALTER TABLE qel.runtime_instances ALTER COLUMN queues DROP NOT NULL");
  add("00000000-0000-0000-0000-000000000001", {{"queues", "NULL"}});
  auto list = list_runtime_instances(*conn);
  ASSERT_FALSE(list.ok());
  ASSERT_NE(list.error().database_error(), nullptr) << list.error().debug();
  // A null is reported as such and is kept apart from Decode, which the next test gets for a value
  // that is present but malformed.
  EXPECT_EQ(list.error().database_error()->kind, db::DbError::Kind::UnexpectedNull) << list.error().debug();
}

TEST_F(RuntimeInstanceListTest, OneBadRowFailsTheWholeCall) {
  add("00000000-0000-0000-0000-000000000001");
  // The entry lacks in_flight. The error gives the position in the array and the missing member,
  // and the valid first row is not returned either.
  add("00000000-0000-0000-0000-000000000002", {{"queues", R"('[{"queue": "mail"}]')"}});
  auto list = list_runtime_instances(*conn);
  ASSERT_FALSE(list.ok());
  ASSERT_NE(list.error().database_error(), nullptr) << list.error().debug();
  EXPECT_EQ(list.error().database_error()->kind, db::DbError::Kind::Decode);
  EXPECT_NE(list.error().debug().find("queues[0]: missing member `in_flight`"), std::string::npos)
      << list.error().debug();

  // Only possible once the table's checks are gone; the first refused row
  // ends the call with its own text.
  exec("DELETE FROM qel.runtime_instances;"
       "ALTER TABLE qel.runtime_instances DROP CONSTRAINT chk_qel_runtime_instances_transition_role");
  // Both new rows have a refused role. This one was seen a second earlier, so it sorts behind the
  // next and its text is not the one reported.
  add("00000000-0000-0000-0000-000000000003", {{"transition_role", "'canonical'"}, {"last_seen_at", "now() - interval '1 s'"}});
  add("00000000-0000-0000-0000-000000000004", {{"transition_role", "'Auto'"}});
  list = list_runtime_instances(*conn);
  ASSERT_FALSE(list.ok());
  EXPECT_EQ(list.error().message(), "validation error: invalid transition_role in runtime_instances: Auto");
}

}  // namespace
}  // namespace qel::admin
