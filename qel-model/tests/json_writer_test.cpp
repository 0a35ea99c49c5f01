// The streaming JSON writer against nlohmann's own dump of the same values:
// job rows and pages in both layouts, strings of every escape, and stored
// JSON that must travel through as written.
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <limits>

#include "admin/job_json.h"
#include "job/job_row.h"
#include "util/json_writer.h"

namespace qel {
namespace {

constexpr auto kReplace = Json::error_handler_t::replace;

RawJson raw(const std::string& text) {
  auto r = RawJson::parse(text);
  EXPECT_TRUE(r.ok()) << text;
  return r.ok() ? *r : RawJson{};
}

Timestamp at(std::int64_t micros) { return Timestamp(std::chrono::microseconds(micros)); }

// The row as a plain nlohmann tree, every member written the way the job
// row's JSON form defines it. Stored JSON is parsed, so the cases keep it in
// the form nlohmann writes back.
Json reference_tree(const JobRow& j) {
  auto time = [](const std::optional<Timestamp>& t) { return t ? Json(format_rfc3339(*t)) : Json(nullptr); };
  auto text = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
  Json o = Json::object();
  o["id"] = j.id;
  o["kind"] = j.kind;
  o["queue"] = j.queue;
  o["args"] = Json::parse(j.args.text());
  o["state"] = std::string(job_state::as_str(j.state));
  o["priority"] = j.priority;
  o["attempt"] = j.attempt;
  o["run_lease"] = j.run_lease;
  o["max_attempts"] = j.max_attempts;
  o["run_at"] = format_rfc3339(j.run_at);
  o["heartbeat_at"] = time(j.heartbeat_at);
  o["deadline_at"] = time(j.deadline_at);
  o["attempted_at"] = time(j.attempted_at);
  o["finalized_at"] = time(j.finalized_at);
  o["created_at"] = format_rfc3339(j.created_at);
  if (j.errors) {
    o["errors"] = Json::array();
    for (const auto& e : *j.errors) o["errors"].push_back(Json::parse(e.text()));
  } else {
    o["errors"] = nullptr;
  }
  o["metadata"] = Json::parse(j.metadata.text());
  o["tags"] = j.tags;
  o["unique_key"] = j.unique_key ? Json(*j.unique_key) : Json(nullptr);
  o["unique_states"] = j.unique_states ? Json(*j.unique_states) : Json(nullptr);
  o["callback_id"] = j.callback_id ? Json(db::PgType<db::Uuid>::encode(*j.callback_id)) : Json(nullptr);
  o["callback_timeout_at"] = time(j.callback_timeout_at);
  o["callback_filter"] = text(j.callback_filter);
  o["callback_on_complete"] = text(j.callback_on_complete);
  o["callback_on_fail"] = text(j.callback_on_fail);
  o["callback_transform"] = text(j.callback_transform);
  o["progress"] = j.progress ? Json::parse(j.progress->text()) : Json(nullptr);
  return o;
}

std::vector<JobRow> table_of_rows() {
  std::vector<JobRow> rows;
  JobRow plain;
  plain.id = 1;
  plain.kind = "k";
  plain.queue = "default";
  plain.args = raw("{}");
  plain.metadata = raw("{}");
  rows.push_back(plain);

  JobRow full = plain;
  full.id = std::numeric_limits<std::int64_t>::max();
  full.kind = "caf\xC3\xA9 \xF0\x9F\x9A\x80 \xE2\x80\x94 \"quoted\" back\\slash";
  full.queue = "tab\there\nline\r\x01\x1f\x7f/slash";
  full.args = raw(R"({"s":"é\n\"x\"","n":-9223372036854775808,"u":18446744073709551615,"f":1.5,)"
                  R"("nested":[null,true,false,{"e":[]},{}],"empty":""})");
  full.state = JobState::WaitingExternal;
  full.priority = std::numeric_limits<std::int16_t>::min();
  full.attempt = std::numeric_limits<std::int16_t>::max();
  full.run_lease = std::numeric_limits<std::int64_t>::min();
  full.max_attempts = 0;
  full.run_at = at(0);
  full.heartbeat_at = at(1'714'564'800'123'456);
  full.deadline_at = at(1'714'564'800'500'000);
  full.attempted_at = at(-62'135'596'800'000'000);  // year 1
  full.finalized_at = at(253'402'300'800'000'000);  // year 10000
  full.created_at = at(1'714'564'800'000'001);
  full.errors = std::vector<RawJson>{raw(R"({"attempt":1,"error":"boom \u0000 ✓","at":"2024-05-01T12:00:00Z"})"),
                                     raw(R"("just text")"), raw("null"), raw("[1,[2,[3]]]")};
  full.metadata = raw(R"({"_qel_original_priority":4,"ünï":"cødé"})");
  full.tags = {"a", "", "ß\"", "\xE6\x97\xA5\xE6\x9C\xAC"};
  full.unique_key = db::Bytes{0, 1, 127, 128, 255};
  full.unique_states = 6;
  full.callback_id = boost::uuids::string_generator()("0F8FAD5B-D9CB-469F-A165-70867728950E");
  full.callback_timeout_at = at(1);
  full.callback_filter = "";
  full.callback_on_complete = "\\u0041 stays literal";
  full.callback_on_fail = "\x08\x0c";
  full.callback_transform = std::string("nul\0inside", 10);
  full.progress = raw("0");
  rows.push_back(full);

  JobRow empty_lists = plain;
  empty_lists.id = -5;
  empty_lists.errors = std::vector<RawJson>{};
  empty_lists.args = raw("[]");
  empty_lists.metadata = raw(R"({"a":{"b":{"c":[{}]}}})");
  empty_lists.unique_key = db::Bytes{};
  empty_lists.progress = raw(R"("")");
  rows.push_back(empty_lists);
  return rows;
}

TEST(JsonWriterTest, JobRowsAndPagesMatchTheTreeDump) {
  const auto rows = table_of_rows();
  Json page = Json::array();
  for (const auto& row : rows) {
    const Json tree = reference_tree(row);
    page.push_back(tree);
    std::string compact;
    admin::append_job_json(compact, row);
    EXPECT_EQ(compact, tree.dump(-1, ' ', false, kReplace)) << row.id;
    EXPECT_EQ(row.serialize_compact(), compact) << row.id;
    EXPECT_EQ(row.serialize_pretty(), tree.dump(2, ' ', false, kReplace)) << row.id;
    // The tree form keeps the row as one stored value; both layouts expand it.
    EXPECT_EQ(dump_compact(row.to_json()), compact) << row.id;
    EXPECT_EQ(dump_pretty(Json::array({row.to_json()})), Json::array({tree}).dump(2, ' ', false, kReplace)) << row.id;
  }
  std::string out = "prefix:";
  admin::append_jobs_json(out, rows);
  EXPECT_EQ(out, "prefix:" + page.dump(-1, ' ', false, kReplace));
  std::string none;
  admin::append_jobs_json(none, {});
  EXPECT_EQ(none, "[]");
}

TEST(JsonWriterTest, StringsEscapeAsNlohmannDoes) {
  std::vector<std::string> cases = {
      "", "plain", "\"", "\\", "/", "\b\f\n\r\t", std::string("\0", 1), "\x01\x1f\x20\x7f",
      "é", "\xF0\x9F\x98\x80", "\xEF\xBF\xBD",
      // Broken UTF-8: a lone continuation byte, a cut sequence, an overlong
      // form, a surrogate, a code point past U+10FFFF, 0xFF.
      "a\x80z", "a\xC3", "\xE2\x82", "\xC0\xAF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xFF\xFE", "ok\xE9ok"};
  for (char c = 0; c >= 0; ++c) cases.emplace_back(1, c);  // every ASCII character
  for (const auto& s : cases) {
    std::string out;
    append_json_string(out, s);
    EXPECT_EQ(out, Json(s).dump(-1, ' ', false, kReplace)) << testing::PrintToString(s);
  }
}

// Plain text is recognised a word at a time: any byte at any place of a
// word, or of the tail after the last whole word, must still be escaped, in
// values and in keys (which go out with their comma and colon in one piece).
TEST(JsonWriterTest, EveryByteAtEveryPlaceEscapesAsNlohmannDoes) {
  for (std::size_t length = 1; length <= 19; ++length) {
    for (std::size_t at = 0; at < length; ++at) {
      for (int byte = 0; byte < 256; ++byte) {
        std::string text(length, 'a');
        text[at] = static_cast<char>(byte);
        std::string value;
        append_json_string(value, text);
        const std::string expected = Json(text).dump(-1, ' ', false, kReplace);
        ASSERT_EQ(value, expected) << testing::PrintToString(text);
        for (auto layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
          std::string object;
          JsonWriter w(object, layout);
          w.begin_object().key("first").number(1).key(text).number(2).end_object();
          Json tree = Json::object();
          tree["first"] = 1;
          tree[text] = 2;
          ASSERT_EQ(object, layout == JsonLayout::Compact ? tree.dump(-1, ' ', false, kReplace)
                                                           : tree.dump(2, ' ', false, kReplace))
              << testing::PrintToString(text);
        }
      }
    }
  }
}

// Timestamps are written in place into the output, which is sized for the
// longest text: the extremes of the type must fit, beside other members.
TEST(JsonWriterTest, TimestampsAreTheirTextInBothLayouts) {
  const std::vector<Timestamp> instants = {
      Timestamp{},
      Timestamp{std::chrono::microseconds{1'714'564'800'123'456}},
      Timestamp{std::chrono::microseconds{-1}},
      Timestamp::max(),
      Timestamp::min(),
  };
  for (auto t : instants) {
    const std::string text = format_rfc3339(t);
    EXPECT_LE(text.size(), kMaxRfc3339Size) << text;
    char buf[kMaxRfc3339Size];
    EXPECT_EQ(std::string(buf, format_rfc3339_to(buf, t)), text);
    for (auto layout : {JsonLayout::Compact, JsonLayout::Pretty}) {
      std::string out;
      JsonWriter w(out, layout);
      w.begin_object().key("at").timestamp(t).key("list").begin_array().timestamp(t).timestamp(t).end_array();
      w.end_object();
      Json tree = Json::object();
      tree["at"] = text;
      tree["list"] = Json::array({text, text});
      EXPECT_EQ(out, layout == JsonLayout::Compact ? tree.dump() : tree.dump(2)) << text;
    }
  }
}

TEST(JsonWriterTest, StoredJsonTravelsAsWrittenInBothLayouts) {
  const RawJson args = raw(R"({ "big": 123456789012345678901234567890, "f": 1.50, "e": 1E+2, "s": "\u00e9" })");
  std::string compact;
  JsonWriter(compact).begin_object().key("args").raw(args).key("n").number(-1).end_object();
  EXPECT_EQ(compact, R"({"args":{"big":123456789012345678901234567890,"f":1.50,"e":1E+2,"s":"\u00e9"},"n":-1})");
  std::string pretty;
  JsonWriter(pretty, JsonLayout::Pretty)
      .begin_array()
      .begin_object()
      .end_object()
      .begin_array()
      .end_array()
      .raw(args)
      .raw(raw("[]"))
      .number_unsigned(std::numeric_limits<std::uint64_t>::max())
      .end_array();
  EXPECT_EQ(pretty, R"([
  {},
  [],
  {
    "big": 123456789012345678901234567890,
    "f": 1.50,
    "e": 1E+2,
    "s": "\u00e9"
  },
  [],
  18446744073709551615
])");
}

}  // namespace
}  // namespace qel
