// Hostile request bodies and query strings: each is refused in the reader's
// own form, with its exact text, and nothing escapes as an exception.
#include "extract.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <tuple>

#include "handlers/callbacks.h"
#include "handlers/request_shapes.h"

namespace qel::ui {
namespace {

using namespace std::string_literals;

// nested(2) gives "[[]]". With the object opener the innermost member has no value, so that text
// is usable only where reading stops at the depth limit before getting there.
std::string nested(size_t depth, std::string_view open = "[", std::string_view close = "]") {
  std::string text;
  for (size_t i = 0; i < depth; ++i) text += open;
  for (size_t i = 0; i < depth; ++i) text += close;
  return text;
}

constexpr std::string_view kParse400 = "Failed to parse the request body as JSON: ";

TEST(ParseJsonBodyTest, HostileBodiesAreRefusedWithThePositionReadingStoppedAt) {
  struct Case {
    std::string name;
    std::string body;
    std::string refusal;  // after "Failed to parse the request body as JSON: "; "" when it parses
  };
  // A position names the last byte read, counted from one: "1e400" ends at column 5. For depth it
  // is the bracket that goes too far. The limit is 128, so arrays stop at column 129, and objects,
  // with five bytes to a level, at 128 * 5 + 1 = 641. Whichever fault comes first in the text
  // wins, as in "[x\0]", where the x is reported and not the NUL. Ill-formed bytes are quoted as
  // U+FFFD, which keeps the answer valid UTF-8.
  const Case cases[] = {
      {"overflowing number", "1e400", "number overflow parsing '1e400' at line 1 column 5"},
      {"overflowing negative number", "-1e400", "number overflow parsing '-1e400' at line 1 column 6"},
      {"overflowing number in a member", "{\"ids\":\n [1, 2e999]}", "number overflow parsing '2e999' at line 2 column 10"},
      {"integer beyond a double", "[" + std::string(400, '9') + "]",
       "number overflow parsing '" + std::string(400, '9') + "' at line 1 column 401"},
      {"underflow reads as zero", "[1e-400]", ""},
      {"nesting at the limit", nested(kMaxJsonDepth), ""},
      {"one level too deep", nested(kMaxJsonDepth + 1), "recursion limit exceeded at line 1 column 129"},
      {"objects too deep", nested(kMaxJsonDepth + 1, "{\"a\":", "}"), "recursion limit exceeded at line 1 column 641"},
      {"far too deep", nested(70'000), "recursion limit exceeded at line 1 column 129"},
      {"far too deep, unclosed", std::string(70'000, '['), "recursion limit exceeded at line 1 column 129"},
      {"brackets in strings do not nest", "[\"" + std::string(200, '[') + "\\\"{{\"]", ""},
      {"an error before the depth limit wins", "[x" + nested(200),
       "syntax error while parsing value - invalid literal; last read: '[x' at line 1 column 2"},
      {"not UTF-8 in a string", "{\"a\":\"\xff\"}",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD' at line 1 "
       "column 7"},
      {"overlong UTF-8 in a string", "[\"\xC0\x80\"]",
       "syntax error while parsing value - invalid string: ill-formed UTF-8 byte; last read: '\"\xEF\xBF\xBD' at line 1 "
       "column 3"},
      {"not UTF-8 outside strings", "[1,\xff]",
       "syntax error while parsing value - invalid literal; last read: '1,\xEF\xBF\xBD' at line 1 column 4"},
      {"a lone surrogate escape", "[\"\\ud800\"]",
       "syntax error while parsing value - invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF; "
       "last read: '\"\\ud800\"' at line 1 column 9"},
      // A NUL byte is never part of JSON text; nlohmann's reader would take
      // it for the end of the input.
      {"a raw NUL in a string", "[\"a\0\"]"s, "unexpected NUL character (U+0000) at line 1 column 4"},
      {"a raw NUL after the value", "{}\0 x"s, "unexpected NUL character (U+0000) at line 1 column 3"},
      {"a raw NUL inside the value", "[1,\0]"s, "unexpected NUL character (U+0000) at line 1 column 4"},
      {"a raw NUL after an error", "[x\0]"s,
       "syntax error while parsing value - invalid literal; last read: '[x' at line 1 column 2"},
      {"trailing text", "{} x",
       "syntax error while parsing value - invalid literal; last read: '{} x'; expected end of input at line 1 column 4"},
      {"unexpected end", "{", "syntax error while parsing object key - unexpected end of input; expected string literal "
                              "at line 1 column 1"},
      {"an escaped NUL parses (the readers refuse it)", "[\"\\u0000\"]", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared outside the macro so that the result is still there for the checks below, and
    // started as a refusal that the call must replace.
    Result<JsonBody, Response> body = Err{Response{}};
    ASSERT_NO_THROW(body = parse_json_body(c.body));
    // An empty refusal means that the body must parse; the checks of the error answer below would
    // have nothing to look at.
    if (c.refusal.empty()) {
      EXPECT_TRUE(body.ok()) << body.error().body;
      continue;
    }
    ASSERT_FALSE(body.ok());
    EXPECT_EQ(body.error().status, 400u);
    EXPECT_EQ(body.error().header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(body.error().body, std::string(kParse400) + c.refusal);
  }
  // The table shows only that an underflowing number is accepted; this shows that it becomes 0.0.
  EXPECT_EQ(parse_json_body("[1e-400]")->value, Json::parse("[0.0]"));
}

TEST(ParseJsonBodyTest, KeepsDuplicateNamesOfTheOutermostObjectAndTheLastValue) {
  auto body = parse_json_body(R"({"a":1,"b":{"c":1,"c":2},"a":[3],"d":null})");
  ASSERT_TRUE(body.ok());
  // The "c" repeated inside "b" is not listed, since names are tracked for the outermost object
  // alone. Its last value still wins.
  EXPECT_EQ(body->duplicates, std::vector<std::string>{"a"});
  EXPECT_EQ(body->value.dump(), R"({"a":[3],"b":{"c":2},"d":null})");
  // Column 42 is the closing brace, the last byte of the body.
  EXPECT_EQ(body->end_position, "line 1 column 42");

  // The same in an object wide enough to have its names indexed.
  std::string wide = "{\"x\":{";
  for (int i = 0; i < 40; ++i) wide += fmt::format("\"k{}\":{},", i, i);
  // Repeats one early name and the last one. Each must overwrite its value in place, without
  // adding a member or moving one.
  wide += "\"k3\":-1,\"k39\":-2}}";
  auto wide_body = parse_json_body(wide);
  ASSERT_TRUE(wide_body.ok());
  const auto& x = wide_body->value["x"];
  ASSERT_EQ(x.size(), 40u);
  EXPECT_EQ(x.begin().key(), "k0");
  EXPECT_EQ(x["k3"], -1);
  EXPECT_EQ(x["k39"], -2);
  // Members keep the order of first appearance; sorted as text, "k9" would come last instead.
  EXPECT_EQ(std::prev(x.end()).key(), "k39");
  // The repeats are inside "x", one level below the names that are tracked.
  EXPECT_TRUE(wide_body->duplicates.empty());
}

// Reads a body with `read`; the refusal's text, or "" when it reads.
template <class F>
std::string refusal(F read, const std::string& text) {
  auto body = parse_json_body(text);
  // The prefix keeps a body that never reached the reader apart from a refusal by the reader, so a
  // typing slip in a test body shows up as such.
  if (!body) return "unparsable: " + body.error().body;
  auto r = read(*body);
  if (r) return "";
  // Checked here so that every table entry covers the status as well as the text.
  EXPECT_EQ(r.error().status, 422u) << text;
  return r.error().body;
}

std::string batch(const std::string& text) { return refusal(read_batch_operation_payload, text); }
std::string ids(const std::string& text) { return refusal(read_bulk_ids_payload, text); }
std::string fail(const std::string& text) { return refusal(read_fail_payload, text); }
// This reader also takes the name of its target type, so a lambda binds it to fit the one-argument
// form that refusal expects.
std::string pause(const std::string& text) {
  return refusal([](JsonBody& body) { return read_paused_by_payload(body, "struct PausePayload"); }, text);
}

TEST(ObjectReaderTest, NulCharactersAnywhereInABodyAreRefusedNamingTheMember) {
  constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";
  struct Case {
    std::string (*read)(const std::string&);
    std::string body;
    std::string refusal;  // after the 422 prefix
  };
  // The path leads to the faulty text, or for a bad member name to the object that holds it:
  // "spec.x[1]" is the second element of x. The check runs on the parsed value, so the column is
  // the end of the whole body and not the place of the NUL; the first body is 64 bytes long. The
  // exemption for "error" covers its own text but nothing nested in it, and a duplicate field is
  // reported before any NUL.
  const Case cases[] = {
      {batch, R"({"op_kind":"set_priority","filter":{"kind":"a\u0000"},"spec":{}})",
       "filter.kind: text holds a NUL character (U+0000) at line 1 column 64"},
      {batch, R"({"op_kind":"set_priority","filter":{},"spec":{"x":[1,{"y\u0000":2}]}})",
       "spec.x[1]: member name holds a NUL character (U+0000) at line 1 column 69"},
      {batch, R"({"op_kind":"set_priority","filter":{},"spec":null,"submitted_by":"\u0000"})",
       "submitted_by: text holds a NUL character (U+0000) at line 1 column 74"},
      // Even a member no reader asks for.
      {ids, R"({"ids":[1],"note":["x","\u0000"]})", "note[1]: text holds a NUL character (U+0000) at line 1 column 33"},
      {ids, R"({"a\u0000b":1,"ids":[]})", "member name holds a NUL character (U+0000) at line 1 column 23"},
      {pause, R"(["\u0000"])", "[0]: text holds a NUL character (U+0000) at line 1 column 10"},
      {pause, R"({"paused_by":"me\u0000"})", "paused_by: text holds a NUL character (U+0000) at line 1 column 24"},
      // The one exception is a fail callback's error text; not its other members.
      {fail, R"({"error":"boom\u0000","detail":"\u0000"})",
       "detail: text holds a NUL character (U+0000) at line 1 column 40"},
      {fail, R"({"error":{"nested":"\u0000"}})", "error.nested: text holds a NUL character (U+0000) at line 1 column 29"},
      {fail, R"({"error":"a","error":"\u0000"})", "duplicate field `error` at line 1 column 30"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    EXPECT_EQ(c.read(c.body), std::string(k422) + c.refusal);
  }
}

TEST(ObjectReaderTest, AFailCallbackRecordsNulCharactersOfItsErrorAsReplacementCharacters) {
  // Each NUL becomes the three bytes of U+FFFD, wherever it stands in the text. The literal is
  // split before "full" because a hex escape would otherwise take the "f" as a further digit.
  const std::pair<std::string, std::string> cases[] = {
      {R"({"error":"disk\u0000full\u0000"})", "disk\xEF\xBF\xBD" "full\xEF\xBF\xBD"},
      {R"({"error":"\u0000"})", "\xEF\xBF\xBD"},
      {R"({"error":"plain","other":1})", "plain"},
  };
  for (const auto& [text, recorded] : cases) {
    auto body = parse_json_body(text);
    ASSERT_TRUE(body.ok());
    auto error = read_fail_payload(*body);
    ASSERT_TRUE(error.ok()) << text << " -> " << error.error().body;
    EXPECT_EQ(*error, recorded);
  }
}

TEST(ObjectReaderTest, WhatAReaderKeepsIsMovedOutOfTheBody) {
  auto body = parse_json_body(R"({"op_kind":"move_queue","filter":{"queue":"a"},"spec":{"queue":"b"}})");
  ASSERT_TRUE(body.ok());
  auto payload = read_batch_operation_payload(*body);
  ASSERT_TRUE(payload.ok());
  EXPECT_EQ(payload->spec, Json::parse(R"({"queue":"b"})"));
  // Moving from a Json value leaves null behind. After a successful read the body no longer holds
  // what the payload took, so it cannot be read a second time.
  EXPECT_TRUE(body->value["spec"].is_null());
}

TEST(QueryReaderTest, TextPostgresqlWouldRefuseIsRefusedWhicheverParameterHoldsIt) {
  constexpr std::string_view k400 = "Failed to deserialize query string: ";
  // The refusal does not depend on anyone asking for the parameter: "unread" is refused too. Names
  // are checked as well as values, and a faulty name is quoted with its bad bytes escaped. The s
  // suffix keeps the bytes after a raw NUL, which a plain literal would lose on conversion.
  const std::pair<std::string, std::string> refused[] = {
      {"kind=%00", "kind: text holds a NUL character (U+0000)"},
      {"kind=a%00b&limit=5", "kind: text holds a NUL character (U+0000)"},
      {"kind=a\0b"s, "kind: text holds a NUL character (U+0000)"},
      {"queue=%FF", "queue: text is not valid UTF-8"},
      {"queue=caf%C3", "queue: text is not valid UTF-8"},
      {"tag=%C0%80", "tag: text is not valid UTF-8"},      // an overlong NUL
      {"tag=%ED%A0%80", "tag: text is not valid UTF-8"},   // a surrogate
      {"tag=%F4%90%80%80", "tag: text is not valid UTF-8"},  // beyond U+10FFFF
      {"limit=5&unread=%00", "unread: text holds a NUL character (U+0000)"},
      {"%00=1", "parameter name \"\\0\" holds a NUL character (U+0000)"},
      {"kind%FF=1", "parameter name \"kind\\xff\" is not valid UTF-8"},
      {"kind=a&kind%00", "parameter name \"kind\\0\" holds a NUL character (U+0000)"},
      // An encoded surrogate is not UTF-8: its bytes are escaped like any
      // other invalid byte, so the answer stays UTF-8.
      {"%00%ED%A2%80", "parameter name \"\\0\\xed\\xa2\\x80\" holds a NUL character (U+0000)"},
  };
  for (const auto& [query, message] : refused) {
    SCOPED_TRACE(query);
    // The unary plus turns each lambda into a plain function pointer; as closures they would have
    // three different types and could not share one list.
    for (auto read : {+[](const QueryReader& r) { return r.text("kind").ok(); },
                      +[](const QueryReader& r) { return r.integer("limit").ok(); },
                      +[](const QueryReader& r) { return r.integer32("minutes").ok(); }}) {
      // The parameter asked for is often not the faulty one: integer("limit") must fail on
      // "kind=%00" as well.
      EXPECT_FALSE(read(QueryReader(query)));
    }
    auto jobs = read_list_jobs_query(query);
    ASSERT_FALSE(jobs.ok());
    EXPECT_EQ(jobs.error().status, 400u);
    // The message quotes parts of the query, so the answer itself must be free of the faults it
    // reports.
    EXPECT_EQ(text_fault(jobs.error().body), std::nullopt);
    EXPECT_EQ(jobs.error().body, std::string(k400) + message);
    auto dlq = read_list_dlq_query(query);
    ASSERT_FALSE(dlq.ok());
    EXPECT_EQ(dlq.error().body, std::string(k400) + message);
  }
  // Text that is merely unusual reads.
  auto q = read_list_jobs_query("kind=caf%C3%A9&queue=%F0%9F%93%A6&tag=100%&state=failed");
  ASSERT_TRUE(q.ok()) << q.error().body;
  EXPECT_EQ(q->kind, "caf\xC3\xA9");
  EXPECT_EQ(q->queue, "\xF0\x9F\x93\xA6");
  // A percent sign that begins no escape is ordinary text and no reason to refuse.
  EXPECT_EQ(q->tag, "100%");
}

TEST(PercentDecodeTest, OneDecoderForPathsAndFormData) {
  // The flag turns "+" into a space, as form data needs; in a path "+" stays. Decoding runs once,
  // left to right. In "%4%41" the first "%" has no two hex digits after it and is kept, then "%41"
  // becomes "A", and the resulting "%4A" is not decoded again. "%2B" gives a plus sign even when
  // the flag is set.
  const std::tuple<std::string, bool, std::string> cases[] = {
      {"a%20b+c", false, "a b+c"},  {"a%20b+c", true, "a b c"},   {"%2B%2b", true, "++"},
      {"100%", false, "100%"},      {"%zz%4", false, "%zz%4"},     {"%00", false, "\0"s},
      {"%FF%fe", false, "\xFF\xFE"}, {"", true, ""},
      // A "%" that begins no escape stays as written, wherever it stands,
      // and the escapes around it still decode.
      {"%%41", false, "%A"},        {"%4%41", false, "%4A"},       {"%41%", true, "A%"},
      {"a+%2", true, "a %2"},       {"%%", false, "%%"},           {"%4g%2B+", true, "%4g+ "},
      {"%E2%82%ac%", false, "\xE2\x82\xAC%"},
  };
  for (const auto& [text, plus, decoded] : cases) EXPECT_EQ(percent_decode(text, plus), decoded) << text;
}

TEST(TextFaultTest, NamesWhatPostgresqlWouldRefuse) {
  // U+FFFF passes, as it is well-formed UTF-8 although no character is assigned to it. The refused
  // entries are, in order, a NUL, an overlong form, a surrogate, a cut-off sequence, a lone
  // continuation byte and a five-byte form.
  const std::pair<std::string, std::optional<std::string_view>> cases[] = {
      {"", std::nullopt},
      {"plain", std::nullopt},
      {"caf\xC3\xA9 \xF0\x9F\x93\xA6 \xEF\xBF\xBF", std::nullopt},
      {"a\0"s, "holds a NUL character (U+0000)"},
      {"\xC0\x80", "is not valid UTF-8"},
      {"\xED\xBF\xBF", "is not valid UTF-8"},
      {"\xC3", "is not valid UTF-8"},
      {"\x80", "is not valid UTF-8"},
      {"\xF8\x88\x80\x80\x80", "is not valid UTF-8"},
  };
  for (const auto& [text, fault] : cases) EXPECT_EQ(text_fault(text), fault) << text;
}

}  // namespace
}  // namespace qel::ui
