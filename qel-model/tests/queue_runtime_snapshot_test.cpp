// The strict reader and the writer of the per-queue snapshots that workers
// store in their runtime_instances row.
#include <gtest/gtest.h>

#include <limits>

#include "admin/queue_runtime_snapshot.h"

namespace qel::admin {
namespace {

// A fragment, not a whole JSON value: the config member with its four required settings and no
// optional ones. Callers put it inside a snapshot's braces and add the separating commas
// themselves. Being a character pointer, it needs a std::string on the other side of a plus sign.
constexpr const char* kMinimalConfig =
    R"("config": {"mode": "weighted", "poll_interval_ms": 50, "deadline_duration_secs": 300,)"
    R"( "priority_aging_interval_secs": 60})";

// Compact output lets the tests compare text character by character. The write_value overload
// follows from T, so the same helper writes a whole list of snapshots or a single config.
template <class T>
std::string written(const T& value) {
  return qel::write_json(JsonLayout::Compact, [&](JsonWriter& w) { write_value(w, value); });
}

// Neither checks nor completes the members, so a test can leave out a required one on purpose.
std::string one_snapshot(const std::string& members) { return "[{" + members + "}]"; }
// Puts extra right after the last required setting, still inside config, so it must be empty or
// begin with a comma. Passing , "weight": 1 makes the text end in "priority_aging_interval_secs":
// 3, "weight": 1}}].
std::string with_config(const std::string& extra) {
  return one_snapshot(R"("queue": "mail", "in_flight": 1, "config": {"mode": "hard_reserved", "poll_interval_ms": 1,)"
                      R"( "deadline_duration_secs": 2, "priority_aging_interval_secs": 3)" +
                      extra + "}");
}

// Optional members that are absent read as empty and are written back as explicit nulls, so the
// output names the full set of members even when the input held only the required ones.
TEST(QueueRuntimeSnapshotTest, MinimalSnapshotReadsAsNoneAndWritesNulls) {
  auto read = read_queue_snapshots(one_snapshot(std::string(R"("queue": "mail", "in_flight": 0, )") + kMinimalConfig));
  // ASSERT rather than EXPECT, because the lines below dereference the result.
  ASSERT_TRUE(read.ok()) << read.error();
  ASSERT_EQ(read->size(), 1u);
  const auto& s = (*read)[0];
  EXPECT_FALSE(s.overflow_held.has_value());
  // Each operand asks whether a value is present, not what it is, so a dlq_enabled holding false
  // would also fail this check.
  EXPECT_FALSE(s.config.max_workers || s.config.min_workers || s.config.weight || s.config.global_max_workers ||
               s.config.claimers || s.config.claim_batch_size || s.config.dlq_enabled || s.config.rate_limit);
  EXPECT_EQ(written(*read),
            R"([{"queue":"mail","in_flight":0,"overflow_held":null,"config":{"mode":"weighted","max_workers":null,)"
            R"("min_workers":null,"weight":null,"global_max_workers":null,"poll_interval_ms":50,)"
            R"("deadline_duration_secs":300,"priority_aging_interval_secs":60,"claimers":null,)"
            R"("claim_batch_size":null,"dlq_enabled":null,"rate_limit":null}}])");
}

// The stored members stand in exactly the reverse of the written order, at each level, so the
// reader cannot depend on order and the writer must impose its own. Several integers sit at the
// top of their range: 65535 for 16 bits, 4294967295 for 32 and 18446744073709551615 for 64.
TEST(QueueRuntimeSnapshotTest, FullSnapshotRoundTripsInDeclarationOrder) {
  const std::string stored =
      R"([{"config": {"rate_limit": {"burst": 10, "max_rate": 2.5}, "dlq_enabled": true, "claim_batch_size": 18446744073709551615,)"
      R"( "claimers": 65535, "priority_aging_interval_secs": 3, "deadline_duration_secs": 2, "poll_interval_ms": 1,)"
      R"( "global_max_workers": 4294967295, "weight": 3, "min_workers": 0, "max_workers": 8, "mode": "hard_reserved",)"
      R"( "future_member": [1, 2]}, "overflow_held": 2, "in_flight": 4294967295, "queue": "m\u00e4il", "extra": {}}])";
  auto read = read_queue_snapshots(stored);
  ASSERT_TRUE(read.ok()) << read.error();
  EXPECT_EQ(written(*read),
            R"([{"queue":"mäil","in_flight":4294967295,"overflow_held":2,"config":{"mode":"hard_reserved",)"
            R"("max_workers":8,"min_workers":0,"weight":3,"global_max_workers":4294967295,"poll_interval_ms":1,)"
            R"("deadline_duration_secs":2,"priority_aging_interval_secs":3,"claimers":65535,)"
            R"("claim_batch_size":18446744073709551615,"dlq_enabled":true,"rate_limit":{"max_rate":2.5,"burst":10}}}])");
}

// An explicit null on an optional member reads the same as leaving it out, whereas a required one
// such as in_flight refuses null, as the null_required case shows. An empty array is a valid list
// with no snapshots, not an error.
TEST(QueueRuntimeSnapshotTest, NullOptionalsAndEmptyList) {
  auto empty = read_queue_snapshots("[]");
  ASSERT_TRUE(empty.ok()) << empty.error();
  EXPECT_TRUE(empty->empty());

  auto nulls = read_queue_snapshots(with_config(R"(, "rate_limit": null, "dlq_enabled": null, "claimers": null)") );
  ASSERT_TRUE(nulls.ok()) << nulls.error();
  EXPECT_FALSE((*nulls)[0].config.rate_limit.has_value());
  EXPECT_FALSE((*nulls)[0].config.dlq_enabled.has_value());
}

// Unknown names may also repeat: the third extra holds x three times, and some texts insert the
// extra twice. Only a repeated known name fails with "member given twice".
TEST(QueueRuntimeSnapshotTest, UnknownMembersAreSkippedWhateverTheyHold) {
  // Known names inside an unknown member's value belong to that value alone.
  const std::string extras[] = {
      R"("x": {"queue": 5, "in_flight": -1, "config": [], "mode": "no", "burst": {}})",
      R"("x": [{"queue": "other"}, [{"config": {"mode": 1}}], {}], "y": [[[]]])",
      R"("x": null, "x": {"a": {"a": 1}}, "x": "again")",
  };
  for (const auto& extra : extras) {
    // Tries the extra at each of the three object levels: snapshot, config and rate_limit. Where
    // it stands at both ends, known members follow the first copy, so the reader must be back at
    // the right depth once the nested value is skipped.
    for (const auto& stored : {
             one_snapshot(extra + R"(, "queue": "mail", "in_flight": 1, )" + kMinimalConfig + ", " + extra),
             with_config(", " + extra + R"(, "rate_limit": {"max_rate": 1, "burst": 2})"),
             with_config(R"(, "rate_limit": {)" + extra + R"(, "max_rate": 1, "burst": 2, )" + extra + "}"),
         }) {
      auto read = read_queue_snapshots(stored);
      ASSERT_TRUE(read.ok()) << stored << ": " << read.error();
      ASSERT_EQ(read->size(), 1u) << stored;
      // The second extra nests a queue named "other", which must not replace the real one.
      EXPECT_EQ((*read)[0].queue, "mail") << stored;
      EXPECT_EQ((*read)[0].in_flight, 1u) << stored;
    }
  }
}

// JSON has no spelling for infinity or NaN, so null takes their place and the output stays
// parseable. Only the rate_limit part is searched for, since the rest of the config is left at its
// defaults and does not matter here.
TEST(QueueRuntimeSnapshotTest, NonFiniteRateIsWrittenAsNull) {
  QueueRuntimeConfigSnapshot config;
  config.rate_limit = RateLimitSnapshot{std::numeric_limits<double>::infinity(), 3};
  EXPECT_NE(written(config).find(R"("rate_limit":{"max_rate":null,"burst":3})"), std::string::npos) << written(config);
  config.rate_limit->max_rate = std::numeric_limits<double>::quiet_NaN();
  EXPECT_NE(written(config).find(R"("rate_limit":{"max_rate":null,"burst":3})"), std::string::npos) << written(config);
}

// One bad input and part of the message it must produce. The name becomes part of the test's name,
// so it has to be unique and made of letters, digits and underscores.
struct Unreadable {
  const char* name;
  std::string stored;
  // Matched as a substring, so a case can fix just the part it cares about; not_json pins only the
  // "queues: " prefix and leaves the parser's wording open.
  const char* error_contains;
};

class UnreadableSnapshotTest : public ::testing::TestWithParam<Unreadable> {};

// An input that is wrongly accepted must end the test here, before error() is called on a
// successful result.
TEST_P(UnreadableSnapshotTest, FailsWithWhereItWentWrong) {
  auto read = read_queue_snapshots(GetParam().stored);
  ASSERT_FALSE(read.ok()) << GetParam().name;
  EXPECT_NE(read.error().find(GetParam().error_contains), std::string::npos) << read.error();
}

// Messages start with the path to the fault. A missing member is reported at the object that lacks
// it, as in queues[0].config for poll_interval_ms, while a bad or repeated value is reported at
// the member itself, as in queues[0].config.weight. The upper range cases use the first value that
// no longer fits: 4294967296 for 32 bits and 65536 for 16. A new case needs only an entry here,
// since the lambda at the end takes the test name from it.
INSTANTIATE_TEST_SUITE_P(
    Cases, UnreadableSnapshotTest,
    ::testing::Values(
        Unreadable{"not_an_array", R"({"queue": "mail"})", "queues: expected an array"},
        Unreadable{"not_json", "[{", "queues: "},
        Unreadable{"element_not_object", "[1]", "queues[0]: expected an object"},
        Unreadable{"missing_queue", one_snapshot(std::string(R"("in_flight": 0, )") + kMinimalConfig),
                   "queues[0]: missing member `queue`"},
        Unreadable{"missing_config", one_snapshot(R"("queue": "mail", "in_flight": 0)"),
                   "queues[0]: missing member `config`"},
        Unreadable{"null_required", one_snapshot(std::string(R"("queue": "mail", "in_flight": null, )") + kMinimalConfig),
                   "queues[0].in_flight: expected an unsigned integer, found null"},
        Unreadable{"in_flight_above_u32",
                   one_snapshot(std::string(R"("queue": "mail", "in_flight": 4294967296, )") + kMinimalConfig),
                   "queues[0].in_flight: 4294967296 is out of range 0..4294967295"},
        Unreadable{"in_flight_negative",
                   one_snapshot(std::string(R"("queue": "mail", "in_flight": -1, )") + kMinimalConfig),
                   "queues[0].in_flight: -1 is out of range"},
        Unreadable{"in_flight_float", one_snapshot(std::string(R"("queue": "mail", "in_flight": 1.0, )") + kMinimalConfig),
                   "expected an unsigned integer, found a floating-point number"},
        Unreadable{"queue_not_string", one_snapshot(std::string(R"("queue": 5, "in_flight": 0, )") + kMinimalConfig),
                   "queues[0].queue: expected a string"},
        Unreadable{"claimers_above_u16", with_config(R"(, "claimers": 65536)"),
                   "queues[0].config.claimers: 65536 is out of range 0..65535"},
        Unreadable{"mode_capitalised",
                   one_snapshot(R"("queue": "m", "in_flight": 0, "config": {"mode": "Weighted", "poll_interval_ms": 1,)"
                                R"( "deadline_duration_secs": 2, "priority_aging_interval_secs": 3})"),
                   "queues[0].config.mode: unknown mode \"Weighted\""},
        Unreadable{"missing_poll_interval",
                   one_snapshot(R"("queue": "m", "in_flight": 0, "config": {"mode": "weighted",)"
                                R"( "deadline_duration_secs": 2, "priority_aging_interval_secs": 3})"),
                   "queues[0].config: missing member `poll_interval_ms`"},
        Unreadable{"rate_limit_without_burst", with_config(R"(, "rate_limit": {"max_rate": 2.5})"),
                   "queues[0].config.rate_limit: missing member `burst`"},
        Unreadable{"rate_not_number", with_config(R"(, "rate_limit": {"max_rate": "fast", "burst": 1})"),
                   "queues[0].config.rate_limit.max_rate: expected a number"},
        Unreadable{"dlq_not_bool", with_config(R"(, "dlq_enabled": 1)"), "queues[0].config.dlq_enabled: expected a boolean"},
        Unreadable{"trailing_text", "[] []", "queues: [json.exception.parse_error.101]"},
        Unreadable{"config_not_object", one_snapshot(R"("queue": "m", "in_flight": 0, "config": [])"),
                   "queues[0].config: expected an object, found array"},
        Unreadable{"in_flight_object", one_snapshot(std::string(R"("queue": "m", "in_flight": {}, )") + kMinimalConfig),
                   "queues[0].in_flight: expected an unsigned integer, found object"},
        Unreadable{"duplicate_member", with_config(R"(, "weight": 1, "weight": 2)"),
                   "queues[0].config.weight: member given twice"},
        Unreadable{"config_given_twice",
                   one_snapshot(std::string(R"("queue": "m", "in_flight": 0, )") + kMinimalConfig + ", " + kMinimalConfig),
                   "queues[0].config: member given twice"},
        Unreadable{"duplicate_in_rate_limit", with_config(R"(, "rate_limit": {"max_rate": 1, "burst": 1, "burst": 2})"),
                   "queues[0].config.rate_limit.burst: member given twice"},
        Unreadable{"duplicate_in_second_element",
                   "[" + std::string(R"({"queue": "a", "in_flight": 0, )") + kMinimalConfig + "}, " +
                       R"({"queue": "b", "queue": "c", "in_flight": 0, )" + kMinimalConfig + "}]",
                   "queues[1].queue: member given twice"}),
    [](const auto& test) { return std::string(test.param.name); });

// Stored text read both ways: the plain jsonb text that most rows hold, and
// text that only the general JSON parser reads (escapes, non-ASCII, invalid
// UTF-8, signs, leading zeros, long integers, overflowing numbers, deep
// nesting, faults after the first events). Each gives exactly that parser's
// answer or error.
TEST(QueueRuntimeSnapshotTest, EveryTextReadsAsTheGeneralParserReadsIt) {
  // A complete element with its braces, so cases can join copies with commas or put a broken
  // element behind a good one. A fault that comes after a readable element must still give the
  // error, not a shortened list.
  const std::string a = std::string(R"({"queue": "a", "in_flight": 0, )") + kMinimalConfig + "}";
  // Pastes the text in as a bare token, which allows forms that are not valid JSON, such as 01 or
  // nul.
  auto in_flight = [](const std::string& text) {
    return one_snapshot(R"("queue": "a", "in_flight": )" + text + ", " + kMinimalConfig);
  };
  // The quotes are supplied here, so the text is the inside of a JSON string; a raw tab or the
  // byte 0xFF goes in just as given.
  auto queue = [](const std::string& text) {
    return one_snapshot(R"("queue": ")" + text + R"(", "in_flight": 2, )" + kMinimalConfig);
  };
  // The long integers step around the 64-bit limits: 1234567890123456789 fits a signed integer,
  // 12345678901234567890 only an unsigned one, and 18446744073709551616, which is 2 to the power
  // 64, neither. All three exceed the in_flight limit of 4294967295, so it is their error texts
  // that get compared. 1e400 lies beyond the range of a double, and 1e-400 is smaller than the
  // smallest one above zero.
  const std::string cases[] = {
      "[" + a + "]",
      "[" + a + ", " + a + "]",
      R"([{"queue":"a","in_flight":0,"config":{"mode":"weighted","poll_interval_ms":50,)"
      R"("deadline_duration_secs":300,"priority_aging_interval_secs":60}}])",
      "\t[\n" + a + " ,\r\n" + a + "  ]\n",
      "[]",
      " [ ] ",
      queue(R"(q\"1\u00e9)"),
      queue("m\xc3\xa4il"),
      queue("m\xffil"),
      queue("tab\there"),
      in_flight("01"),
      in_flight("-0"),
      in_flight("-1"),
      in_flight("1e2"),
      in_flight("1.5"),
      in_flight("4294967295"),
      in_flight("18446744073709551616"),
      in_flight("12345678901234567890"),
      in_flight("1234567890123456789"),
      in_flight("true"),
      in_flight("nul"),
      with_config(R"(, "rate_limit": {"max_rate": 2.5e-3, "burst": 0}, "claim_batch_size": 18446744073709551615)"),
      with_config(R"(, "rate_limit": {"max_rate": 1E+2, "burst": 0})"),
      with_config(R"(, "rate_limit": {"max_rate": 1e400, "burst": 0})"),
      with_config(R"(, "rate_limit": {"max_rate": 1e-400, "burst": 0})"),
      with_config(R"(, "rate_limit": {"max_rate": 0.1, "burst": 0}, "x": [1., 2])"),
      with_config(R"(, "x": [0, 10, 0.0, 1e5, -3, {"y": [null, false, true, ""]}])"),
      "[" + a + R"(, {"queue": tru}])",
      "[" + a + R"(, {"queue": "b" "in_flight": 0}])",
      "[" + a + R"(, {"queue": "b", "in_flight": 0, "x": )" + std::string(40, '[') + std::string(40, ']') + ", " +
          kMinimalConfig + "}]",
      "[" + a + ",]",
      "[" + a,
      "[" + a + "] x",
      R"([{"": 1, "queue": "a", "in_flight": 0, )" + std::string(kMinimalConfig) + "}]",
      R"([{"queue": "a", "queue": "b"}])",
      "",
      "   ",
  };
  for (const auto& stored : cases) {
    auto read = read_queue_snapshots(stored);
    // No expected results are written down: this second reader is the yardstick, so a text may be
    // accepted or refused as long as both agree.
    auto reference = read_queue_snapshots_fully(stored);
    // Once this holds, both results have a value or both have an error, so each branch below may
    // use the two alike.
    ASSERT_EQ(read.ok(), reference.ok()) << stored;
    if (read.ok()) {
      // Comparing the written form covers the members in one step, without an equality operator on
      // the snapshot types.
      EXPECT_EQ(written(*read), written(*reference)) << stored;
    } else {
      // Errors must agree to the last character, including the position a parse error reports, not
      // merely in kind.
      EXPECT_EQ(read.error(), reference.error()) << stored;
    }
  }
}

}  // namespace
}  // namespace qel::admin
