/*
 * Checks how JSON bodies and query strings of the admin API are turned into typed payloads, and
 * how they are refused when their shape is wrong. Each body goes through two stages,
 * `parse_json_body` for the syntax and then a reader for the shape, while a query string goes to
 * its reader directly. Tables pair an input with the start of the expected refusal, which names
 * the member at fault after a fixed prefix, one for 422 bodies and another for 400 queries. Inputs
 * that read are then checked member by member, including what absent and empty values become.
 */
#include "handlers/request_shapes.h"

#include <gtest/gtest.h>

#include <string>

namespace qel::ui {
namespace {

// The text before each shape refusal. The tables list just what follows it.
constexpr std::string_view k422 = "Failed to deserialize the JSON body into the target type: ";

// The refusal text of reading `body` with `read`, or "" when it reads.
template <class F>
std::string refusal(F read, const std::string& body, unsigned expected_status = 422) {
  auto parsed = parse_json_body(body);
  // The marker keeps a body that is not JSON from being mistaken for one that reads (an empty
  // result) or for an expected refusal, whose text starts with the fixed prefix.
  if (!parsed) return "unparsable: " + parsed.error().body;
  auto r = read(*parsed);
  if (r) return "";
  // Not fatal, so a wrong status is reported and the text is still returned for the caller to
  // compare.
  EXPECT_EQ(r.error().status, expected_status) << body;
  EXPECT_EQ(r.error().header("content-type"), "text/plain; charset=utf-8");
  return r.error().body;
}

TEST(RequestShapesTest, BodiesOfTheWrongShapeAreRefusedNamingTheMember) {
  struct Case {
    const char* body;
    const char* starts;  // "" when the body reads
  };
  // Members the payload does not know are ignored, but a known one given twice is refused. An
  // integer must be written as one: `1.0` is refused although it is whole, and is shown as `1`.
  // 9223372036854775808 is one past the largest i64, so it is a wrong value rather than a wrong
  // type.
  const Case ids[] = {
      {R"({"ids":[]})", ""},
      {R"({"ids":[1,-2],"note":"x"})", ""},
      {R"({})", "missing field `ids`"},
      {R"({"ids":null})", "ids: invalid type: null, expected a sequence"},
      {R"({"ids":[1,"2"]})", "ids[1]: invalid type: string \"2\", expected i64"},
      {R"({"ids":[1.0]})", "ids[0]: invalid type: floating point `1`, expected i64"},
      {R"({"ids":[9223372036854775808]})", "ids[0]: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ids":[1],"ids":[2]})", "duplicate field `ids`"},
      {R"([1])", "invalid type: sequence, expected struct BulkIdsPayload"},
  };
  for (const auto& c : ids) {
    auto text = refusal(read_bulk_ids_payload, c.body);
    // An empty `starts` needs its own branch because the text of a refusal would otherwise be
    // compared with the bare prefix and pass. The body has to read, which leaves `text` empty.
    EXPECT_TRUE(std::string(c.starts).empty() ? text.empty() : text.starts_with(std::string(k422) + c.starts))
        << c.body << " -> " << text;
  }
  // Null stands for an absent text member, but `all` is a plain boolean: it may be left out, not
  // null.
  const Case filters[] = {
      {R"({})", ""},
      {R"({"kind":null,"queue":"q","all":true})", ""},
      {R"({"all":null})", "all: invalid type: null, expected a boolean"},
      {R"({"tag":5})", "tag: invalid type: integer `5`, expected a string"},
  };
  for (const auto& c : filters) {
    auto text = refusal(read_bulk_filter_payload, c.body);
    EXPECT_TRUE(std::string(c.starts).empty() ? text.empty() : text.starts_with(std::string(k422) + c.starts))
        << c.body << " -> " << text;
  }
  // `spec` has to be present but may hold any JSON here, null and 1 included; its fit with
  // `op_kind` is not checked at this stage. In the array form nothing can be left out, so a
  // missing `submitted_by` is written as null, and any length but five is refused.
  const Case batches[] = {
      {R"({"op_kind":"set_priority","filter":{},"spec":null})", ""},
      {R"({"op_kind":"move_queue","filter":{"queue":"a"},"spec":{"queue":"b"},"submitted_by":"me","all":false})", ""},
      {R"({"filter":{},"spec":1})", "missing field `op_kind`"},
      {R"({"op_kind":"set_priority","spec":1})", "missing field `filter`"},
      {R"({"op_kind":"set_priority","filter":{}})", "missing field `spec`"},
      {R"({"op_kind":"delete","filter":{},"spec":1})", "op_kind: unknown variant `delete`"},
      {R"({"op_kind":"set_priority","filter":null,"spec":1})", "filter: invalid type: null"},
      {R"({"op_kind":"set_priority","filter":{},"spec":1,"all":null})", "all: invalid type: null"},
      // The array form: the five values in declaration order, refusals
      // naming the element's position and member.
      {R"(["set_priority",{},null,null,false])", ""},
      {R"(["move_queue",{"queue":"a"},{"queue":"b"},"me",true])", ""},
      {R"([])", "invalid length 0, expected struct BatchOperationPayload with 5 elements"},
      {R"(["set_priority",{},{"priority":1}])", "invalid length 3, expected struct BatchOperationPayload with 5 elements"},
      {R"(["set_priority",{},null,null,false,1])", "invalid length 6, expected struct BatchOperationPayload with 5 elements"},
      {R"([5,{},null,null,false])", "[0] (op_kind): invalid type: integer `5`, expected enum BatchOperationKind"},
      {R"(["delete",{},null,null,false])", "[0] (op_kind): unknown variant `delete`"},
      {R"(["set_priority",[],null,null,false])", "[1] (filter): invalid type: sequence, expected struct BatchOperationFilter"},
      {R"(["set_priority",{"kind":5},null,null,false])", "[1] (filter): "},
      {R"(["set_priority",{},null,7,false])", "[3] (submitted_by): invalid type: integer `7`, expected a string"},
      {R"(["set_priority",{},null,null,null])", "[4] (all): invalid type: null, expected a boolean"},
      {R"(["set_priority",{"kind":"a\u0000"},null,null,false])", "[1].kind"},
      {R"("set_priority")", "invalid type: string \"set_priority\", expected struct BatchOperationPayload"},
      {R"(5)", "invalid type: integer `5`, expected struct BatchOperationPayload"},
  };
  for (const auto& c : batches) {
    auto text = refusal(read_batch_operation_payload, c.body);
    EXPECT_TRUE(std::string(c.starts).empty() ? text.empty() : text.starts_with(std::string(k422) + c.starts))
        << c.body << " -> " << text;
  }
  // Both forms read to the same payload.
  for (const char* text : {R"({"op_kind":"move_queue","filter":{"queue":"a"},"spec":{"queue":"b"},"submitted_by":"me",)"
                           R"("all":true})",
                           R"(["move_queue",{"queue":"a"},{"queue":"b"},"me",true])"}) {
    auto body = parse_json_body(text);
    ASSERT_TRUE(body.ok()) << text;
    auto p = read_batch_operation_payload(*body);
    ASSERT_TRUE(p.ok()) << text << " -> " << p.error().body;
    EXPECT_EQ(p->op_kind, batch_operations::BatchOperationKind::MoveQueue) << text;
    EXPECT_EQ(p->filter.queue, "a") << text;
    // The spec stays a JSON value at this point, so it is compared as parsed JSON and not by its
    // text.
    EXPECT_EQ(p->spec, Json::parse(R"({"queue":"b"})")) << text;
    EXPECT_EQ(p->submitted_by, "me") << text;
    EXPECT_TRUE(p->all) << text;
  }

  auto all_body = parse_json_body(R"({"kind":"k","all":true})");
  auto all = read_bulk_filter_payload(*all_body);
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->kind, "k");
  EXPECT_TRUE(all->all);
  // A member that was not sent is `nullopt`, which differs from one sent empty.
  EXPECT_EQ(all->queue, std::nullopt);
}

TEST(RequestShapesTest, QueryStrings) {
  constexpr std::string_view k400 = "Failed to deserialize query string: ";
  // `foo` is unknown and ignored. An empty `kind` stays an empty text instead of becoming absent,
  // and a negative limit passes, since the reader checks form and not range. In `a+b%2Bc` the raw
  // plus is a blank and the escaped one a plus sign, giving `a b+c`.
  auto q = read_list_jobs_query("state=failed&kind=&queue=a+b%2Bc&limit=-5&foo=1");
  ASSERT_TRUE(q.ok());
  EXPECT_EQ(q->state, JobState::Failed);
  EXPECT_EQ(q->kind, "");
  EXPECT_EQ(q->queue, "a b+c");
  EXPECT_EQ(q->limit, -5);
  EXPECT_EQ(q->tag, std::nullopt);
  EXPECT_TRUE(read_list_jobs_query(std::nullopt).ok());

  // Decoding happens before the checks: `%201` is a blank and a 1, and blanks are not skipped. The
  // `args` values decode to 42, `[1]`, an object cut off after its first key, and an object whose
  // text holds an escaped NUL. All four get the same refusal, so the last one is turned away here
  // and not left to PostgreSQL, whose jsonb cannot store that character.
  const std::pair<const char*, const char*> refused[] = {
      {"state=done", "state: unknown variant `done`, expected one of `scheduled`"},
      {"state=failed&limit=abc", "limit: invalid digit found in string"},
      {"limit=1&limit=2", "duplicate field `limit`"},
      {"before_id=", "before_id: cannot parse integer from empty string"},
      {"before_id=9223372036854775808", "before_id: number too large"},
      {"limit=%201", "limit: invalid digit"},
      {"args=42", "args: expected a JSON object"},
      {"args=%5B1%5D", "args: expected a JSON object"},
      {"args=%7B%22a%22", "args: expected a JSON object"},
      {"args=%7B%22a%22%3A%22%5Cu0000%22%7D", "args: expected a JSON object"},
      {"args=%7B%7D&args=%7B%7D", "duplicate field `args`"},
      {"error=", "error: expected a non-empty text"},
      {"error=a%00b", "error: text holds a NUL character"},
      {"error=%FF", "error: text is not valid UTF-8"},
      {"since=yesterday", "since: "},
      {"until=2024-01-01", "until: "},
  };
  for (const auto& [query, starts] : refused) {
    auto r = read_list_jobs_query(query);
    // Fatal, because the lines below read `error()`, which a successful result does not have.
    ASSERT_FALSE(r.ok()) << query;
    EXPECT_EQ(r.error().status, 400u);
    EXPECT_TRUE(r.error().body.starts_with(std::string(k400) + starts)) << query << " -> " << r.error().body;
  }
  // The smallest i64 still reads, so the lower limit is inclusive.
  EXPECT_EQ(read_list_jobs_query("before_id=-9223372036854775808")->before_id, INT64_MIN);
  // The search terms: an object kept with its number a number, the error
  // text as written, and both time bounds.
  auto search = read_list_jobs_query(
      "args=%7B%22user_id%22%3A42%7D&error=50%25+done&since=2024-01-01T00:00:00Z&until=2024-01-02T00:00:00%2B02:00");
  ASSERT_TRUE(search.ok()) << search.error().body;
  EXPECT_EQ(search->args, Json::parse(R"({"user_id":42})"));
  EXPECT_EQ(search->error, "50% done");
  EXPECT_EQ(format_rfc3339(*search->since), "2024-01-01T00:00:00Z");
  // Midnight on 2 January at +02:00 is 22:00 UTC the day before: times are compared and printed in
  // UTC, whatever offset they came with.
  EXPECT_EQ(format_rfc3339(*search->until), "2024-01-01T22:00:00Z");

  auto dlq = read_list_dlq_query("before_dlq_at=2024-01-01T00:00:00Z&limit=3");
  ASSERT_TRUE(dlq.ok());
  EXPECT_EQ(format_rfc3339(*dlq->before_dlq_at), "2024-01-01T00:00:00Z");
  // A blank between date and time is accepted in place of the `T`.
  EXPECT_TRUE(read_list_dlq_query("before_dlq_at=2024-01-01%2000:00:00%2B02:00").ok());
  EXPECT_FALSE(read_list_dlq_query("before_dlq_at=2024-01-01").ok());
  // A raw plus sign is a blank in form data, so the offset is lost.
  EXPECT_FALSE(read_list_dlq_query("before_dlq_at=2024-01-01T00:00:00+02:00").ok());
  EXPECT_TRUE(read_list_dlq_query("before_dlq_at=2024-01-01T00:00:00%2B02:00").ok());
}

}  // namespace
}  // namespace qel::ui
