/*
 * These tests cover the JSON printers and RawJson, which keeps a value as compact text so that
 * numbers and escapes survive unchanged. Plain trees are compared with nlohmann's own output. Raw
 * values go through parsing, conversion to and from a Json tree, and embedding, where a raw value
 * placed in a tree must come out of both printers laid out like its surroundings but with its
 * tokens untouched.
 */
#include "util/json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

namespace qel {
namespace {

// Uses EXPECT because gtest's ASSERT macros return void and do not compile in a function with a
// result. Text that fails to parse is reported and becomes a default RawJson, so the calling test
// still runs on.
RawJson raw(std::string_view text) {
  auto r = RawJson::parse(text);
  EXPECT_TRUE(r) << text << ": " << (r ? "" : r.error());
  return r ? *r : RawJson();
}

// Trees without raw values: both layouts equal nlohmann's own.
TEST(JsonDump, MatchesNlohmannLayout) {
  // The integer limits would lose digits if printed by way of a double, and -0.0 must keep its
  // sign. Empty containers at several depths check that they stay on one line while filled ones
  // are broken up.
  const std::vector<Json> trees = {
      nullptr,
      true,
      0,
      -1,
      std::numeric_limits<std::uint64_t>::max(),
      std::numeric_limits<std::int64_t>::min(),
      1.5,
      -0.0,
      1e300,
      "",
      "h\u00e9llo \u65e5\u672c \U0001F389",
      "ctl \x01\x1f\b\f\n\r\t \" \\ / \x7f",
      Json::object(),
      Json::array(),
      Json::parse(R"({"a":{}})"),
      Json::parse(R"([[]])"),
      Json::parse(R"([{}, [], {"x": []}, [[{}]]])"),
      Json::parse(R"({"z": 1, "a": 2, "m": {"y": [1, 2.25, "s", null, true], "b": {}}})"),
      Json::parse(R"({"k\"ey": "v", "\u00e9": ["\n"], "": 0})"),
      Json::parse(R"([1, [2, [3, [4, [5, {"deep": [[], {}]}]]]]])"),
  };
  for (const auto& tree : trees) {
    EXPECT_EQ(dump_pretty(tree), tree.dump(2));
    EXPECT_EQ(dump_compact(tree), tree.dump());
  }
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // The expected bytes EF BF BD are U+FFFD, the replacement character. There is no comparison with
  // nlohmann's plain dump() here, since that throws on invalid UTF-8. The literals are split
  // before b because "\xffb" would be read as one longer hex escape.
  EXPECT_EQ(dump_compact(Json("a\xff" "b")), "\"a\xEF\xBF\xBD" "b\"");
}

TEST(RawJson, ParseKeepsTextVerbatimAndCompact) {
  struct Case {
    std::string input;
    std::string compact;
  };
  // Only whitespace between tokens goes: " a  \t b " keeps its blanks because they are inside a
  // string. Both members of a duplicate key survive, which a parsed object could not offer, and
  // 2.50 keeps its final zero.
  const std::vector<Case> cases = {
      {"12345678901234567890123", "12345678901234567890123"},
      {"-12345678901234567890123", "-12345678901234567890123"},
      {"1.000000000000000000001", "1.000000000000000000001"},
      {"1e400", "1e400"},
      {"-1E-400", "-1E-400"},
      {"1.5e+10", "1.5e+10"},
      {"2.50", "2.50"},
      {"-0", "-0"},
      {"\n\t 5 \r\n", "5"},
      {"true", "true"},
      {"null", "null"},
      {R"("\u00e9 \n \" \\ \/ \ud83c\udf89")", R"("\u00e9 \n \" \\ \/ \ud83c\udf89")"},
      {"\"\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\x89\"", "\"\xC3\xA9 \xE6\x97\xA5 \xF0\x9F\x8E\x89\""},
      {R"(" a  \t b ")", R"(" a  \t b ")"},
      {R"( { "a" : [ 1 , 2 ] , "b" : "x y" } )", R"({"a":[1,2],"b":"x y"})"},
      {R"({ "a" : { } , "b" : [ ] , "c" : [ { } ] })", R"({"a":{},"b":[],"c":[{}]})"},
      {R"({"a": 1, "a": 2})", R"({"a":1,"a":2})"},
      // PostgreSQL's jsonb output.
      {R"({"a": "é\u0001\n/", "b": [1, 2.50, 0, 100]})", R"({"a":"é\u0001\n/","b":[1,2.50,0,100]})"},
      {"[" + std::string(401, '9') + "]", "[" + std::string(401, '9') + "]"},
  };
  for (const auto& c : cases) {
    auto r = RawJson::parse(c.input);
    ASSERT_TRUE(r) << c.input << ": " << r.error();
    EXPECT_EQ(r->text(), c.compact);
    // The compact text is itself accepted unchanged.
    auto again = RawJson::parse(r->text());
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *r);
  }
}

TEST(RawJson, ParseRefusesInvalidText) {
  // Besides broken grammar, the list holds things lenient parsers let through: comments, a byte
  // order mark, NaN, single quotes, and a second value after the first. Entries such as "[1-2]"
  // and "1true" check that a token may not start right where another ends.
  const std::vector<std::string> cases = {
      "", " ", "01", "-01", "1.", ".5", "+1", "-", "1e", "1e+", "--1", "0x10", "1e5e5", "NaN", "Infinity",
      "-Infinity", "[1,]", R"({"a":1,})", "[1 2]", "1 2", "\"a\" \"b\"", R"({"a" 1})", "{a:1}", "'a'",
      "\"unterminated", R"("bad \x escape")", "\"ctl \x01\"", R"("\u12")", "\"\xff\"", "\"\xC3\"", "tru",
      "true false", "[1]x", "{} {}", "// c\n1", "/* c */1", "\xEF\xBB\xBF" "1", "[", "]", "{", "nul", "[1-2]",
      "1true", "\"a\"1",
  };
  for (const auto& text : cases) {
    auto r = RawJson::parse(text);
    EXPECT_FALSE(r) << '"' << text << "\" was accepted";
  }
}

TEST(RawJson, FromAndDefault) {
  EXPECT_EQ(RawJson().text(), "null");
  Json tree = Json::parse(R"({"z": [1, 2.5, "x\ny"], "a": {}})");
  EXPECT_EQ(RawJson::from(tree).text(), tree.dump());
  // JSON has no way to write NaN, so it becomes null, as in nlohmann's own output.
  EXPECT_EQ(RawJson::from(Json(std::nan(""))).text(), "null");
  // Raw values inside the tree are expanded, not lost.
  Json outer = Json::object();
  outer["args"] = embed(raw("12345678901234567890123"));
  EXPECT_EQ(RawJson::from(outer).text(), R"({"args":12345678901234567890123})");
}

TEST(RawJson, ToJsonForReadingValues) {
  Json v = raw(R"({"priority": 5, "big": 12345678901234567890123, "s": "\u00e9"})").to_json();
  EXPECT_EQ(v["priority"], 5);
  // The integer is too large for 64 bits, so reading it as a Json value gives a rounded double.
  // Code that needs all the digits has to use text() instead.
  EXPECT_TRUE(v["big"].is_number_float());
  EXPECT_EQ(v["s"], "\u00e9");
  // Past a double's range: infinity, each in its own place.
  Json w = raw(R"([1e400, 2, -1e400, "1e400", {"x": 1E+999}])").to_json();
  ASSERT_EQ(w.size(), 5u);
  EXPECT_EQ(w[0].get<double>(), HUGE_VAL);
  EXPECT_EQ(w[1], 2);
  EXPECT_EQ(w[2].get<double>(), -HUGE_VAL);
  EXPECT_EQ(w[3], "1e400");
  EXPECT_EQ(w[4]["x"].get<double>(), HUGE_VAL);
}

// Where a value sits in a larger tree.
using Place = std::function<Json(Json)>;

// Each function wraps a value differently: as the root, an object member, an array element, deep
// between siblings, and three arrays down. Together they vary the starting indent and what follows
// the value, which is where an embedded value's layout could go wrong.
const std::vector<Place>& places() {
  static const std::vector<Place> all = {
      [](Json v) { return v; },
      [](Json v) { return Json{{"x", std::move(v)}}; },
      [](Json v) { return Json::array({std::move(v)}); },
      [](Json v) {
        Json o = Json::object();
        // The value gets a member after it in its own object, and more after that further out, so
        // the comma and the return to the outer indent are both checked.
        o["a"] = Json::array({1, Json{{"b", std::move(v)}, {"e", Json::object()}}});
        o["c"] = 2;
        return o;
      },
      [](Json v) { return Json::array({Json::array({Json::array({std::move(v), nullptr})})}); },
  };
  return all;
}

// Raw values nlohmann can hold exactly: the embedded tree must print exactly
// as the same tree holding the parsed value.
TEST(RawJsonEmbed, SameLayoutAsParsedValue) {
  // Texts here must already be written as nlohmann would print them, or the two sides differ for
  // reasons unrelated to layout. That rules out forms like 2.50 or duplicate keys. The text with
  // "z" before "a" also relies on Json keeping members in insertion order.
  const std::vector<std::string> texts = {
      "null", "true", "0", "-12", "1.5", "\"h\u00e9llo\"", "[]", "{}", R"([1,[2,[3,{}]],{"a":[]}])",
      R"({"z":1,"a":{"b":[true,false,null]},"e":[]})", R"([{"k{,:}":"[a, b]: {c}"}])",
  };
  for (const auto& text : texts) {
    for (const auto& place : places()) {
      const Json with_raw = place(embed(raw(text)));
      const Json plain = place(Json::parse(text));
      EXPECT_EQ(dump_pretty(with_raw), plain.dump(2)) << text;
      EXPECT_EQ(dump_compact(with_raw), plain.dump()) << text;
    }
  }
}

TEST(RawJsonEmbed, NumbersAndStringsStayVerbatim) {
  Json tree = Json::object();
  tree["args"] = embed(raw(R"({"big": 12345678901234567890123, "d": [1.000000000000000000001, 1e400]})"));
  tree["n"] = 1;
  EXPECT_EQ(dump_compact(tree), R"({"args":{"big":12345678901234567890123,"d":[1.000000000000000000001,1e400]},"n":1})");
  // The raw object sits one level down, so its members start at four spaces and the elements of
  // "d" at six: the printer adds the surrounding depth to the raw value's own.
  EXPECT_EQ(dump_pretty(tree),
            "{\n"
            "  \"args\": {\n"
            "    \"big\": 12345678901234567890123,\n"
            "    \"d\": [\n"
            "      1.000000000000000000001,\n"
            "      1e400\n"
            "    ]\n"
            "  },\n"
            "  \"n\": 1\n"
            "}");

  // Escapes stay as written (nlohmann would print "é" for \u00e9), and
  // structural characters inside strings are not laid out.
  Json nested = Json::array({Json::array({embed(raw(R"({"a\"{,}": "\u00e9\n[1, 2]: x"})"))})});
  EXPECT_EQ(dump_pretty(nested),
            "[\n"
            "  [\n"
            "    {\n"
            "      \"a\\\"{,}\": \"\\u00e9\\n[1, 2]: x\"\n"
            "    }\n"
            "  ]\n"
            "]");
  EXPECT_EQ(dump_compact(nested), R"([[{"a\"{,}":"\u00e9\n[1, 2]: x"}]])");

  // Several raw values side by side, as in a job's error list.
  Json errors = Json::array({embed(raw("{\"at\": 1}")), embed(raw("[]")), embed(raw("2.50"))});
  // The empty raw array stays "[]" on one line, while the raw object beside it is opened up.
  EXPECT_EQ(dump_pretty(Json{{"errors", errors}}),
            "{\n  \"errors\": [\n    {\n      \"at\": 1\n    },\n    [],\n    2.50\n  ]\n}");
}

TEST(RawJsonEmbed, RealValuesAreNeverTakenForMarkers) {
  // What nlohmann shows for a binary value, written as ordinary JSON.
  const Json lookalike = Json::parse(R"({"bytes":[110,117,108,108],"subtype":7431532})");
  // An embedded value must be recognised by its type in the tree, not by the shape it would print
  // as, or this ordinary object would be replaced by something else.
  EXPECT_EQ(dump_compact(lookalike), lookalike.dump());
  EXPECT_EQ(dump_compact(Json::array({embed(raw("null")), "null"})), R"([null,"null"])");
}

}  // namespace
}  // namespace qel
