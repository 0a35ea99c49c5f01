// Reading request bodies, query strings and path parameters before a
// handler runs. A body that cannot become the handler's payload is refused
// here with a plain-text answer (415, 400 or 422), so that a malformed
// request is refused the same way whether or not the server is read-only.
//
// Everything read here comes from clients nobody vouches for. Text that
// PostgreSQL would refuse (a NUL character, bytes that are not UTF-8) is
// refused here as the client's fault, before any database work; a JSON body
// nested deeper than kMaxJsonDepth is refused while it is parsed, so that no
// recursive walk (copy, dump, destruction) over a client's tree can exhaust
// a thread's stack.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "http/message.h"
#include "util/json.h"
#include "util/result.h"

namespace qel::ui {

// The largest request body any route reads.
inline constexpr size_t kMaxBodyBytes = 2'097'152;

// "application/json", or an application type with the suffix "+json";
// parameters such as a charset are allowed.
bool is_json_content_type(std::optional<std::string_view> content_type);

Response unsupported_media_type();            // 415
Response body_too_large();                    // 413
Response body_unreadable(std::string_view description);  // 400

// The deepest nesting of arrays and objects a JSON body may have.
inline constexpr size_t kMaxJsonDepth = 128;

// One parsed JSON body: the value, and the members of a top-level object
// that were given more than once.
struct JsonBody {
  Json value;
  std::vector<std::string> duplicates;
  std::string end_position;  // "line L column C" of the end of the text
};

// One JSON value with nothing but white space after it, nested at most
// kMaxJsonDepth deep, its numbers within a double's range; else 400 "Failed
// to parse the request body as JSON: {what} at line L column C", the column
// being that of the last character read. Never throws on any input.
Result<JsonBody, Response> parse_json_body(std::string_view text);

// 422 "Failed to deserialize the JSON body into the target type: {message}
// at {end of the body}".
Response body_refusal(const JsonBody& body, std::string_view message);

// The 422 refusal of a body holding a string or member name with a NUL
// character, which PostgreSQL can store neither as text nor in jsonb; it
// names the member ("filter.kind", "ids[2]"). Nothing when there is none.
std::optional<Response> refuse_nul_text(const JsonBody& body);

// Reads the members of a body that must be an object of the named shape
// ("struct FailPayload"). Members it is not asked for are skipped. The
// members it hands out are the body's own: what a reader keeps of them it
// takes by move, never by copying a client's tree.
class ObjectReader {
 public:
  // Refuses a body that is not an object, or that holds a NUL character in
  // any string or member name.
  static Result<ObjectReader, Response> open(JsonBody& body, std::string shape);
  // The same shape, or an array of the values of all its members in the
  // order of `fields` ("invalid length N, expected {shape} with K
  // elements" when there are more or fewer). Members are then read by name
  // as from an object; refusals name the element by position and member.
  // `fields` must outlive the reader.
  static Result<ObjectReader, Response> open_object_or_array(JsonBody& body, std::string shape,
                                                             std::span<const std::string_view> fields);

  // How refusals name a member: "filter", or "[1] (filter)" in an array.
  std::string path(std::string_view name) const;

  // The member's value, null included; nullptr when it is missing. A
  // member given twice is refused.
  Result<Json*, Response> get(std::string_view name) const;
  // The same, with null taken as missing.
  Result<Json*, Response> optional(std::string_view name) const;
  // Refused when missing; null is passed on for the caller to judge.
  Result<Json*, Response> required(std::string_view name) const;
  // A text member; missing or null is absent.
  Result<std::optional<std::string>, Response> text(std::string_view name) const;
  // A boolean member; missing is false, null is refused.
  Result<bool, Response> flag(std::string_view name) const;

  // 422 "{path}: invalid type: {what the value is}, expected {expected}".
  Response invalid_type(std::string_view path, const Json& value, std::string_view expected) const;
  Response refuse(std::string_view message) const;

 private:
  ObjectReader(JsonBody& body, std::string shape) : body_(&body), shape_(std::move(shape)) {}
  JsonBody* body_;
  std::string shape_;
  std::span<const std::string_view> positions_;  // the array form's member order; empty for an object
};

// The query string's parameters, form-decoded, in order. Reading one
// refuses a parameter given twice. A parameter whose name or value decodes
// to a NUL character or to bytes that are not UTF-8 makes every read
// refused, whichever parameter it asks for.
class QueryReader {
 public:
  explicit QueryReader(std::optional<std::string_view> query);

  Result<std::optional<std::string>, Response> text(std::string_view name) const;
  // Decimal digits with an optional sign, within 64 bits.
  Result<std::optional<std::int64_t>, Response> integer(std::string_view name) const;
  // The same within the signed 32-bit range.
  Result<std::optional<std::int32_t>, Response> integer32(std::string_view name) const;
  Response refuse(std::string_view message) const;  // 400

 private:
  std::vector<std::pair<std::string, std::string>> pairs_;
  std::optional<std::string> unfit_;  // why the query cannot be read at all
};

// Decimal digits with an optional sign, within the signed 64-bit range.
Result<std::int64_t, std::string> parse_i64(std::string_view text);

// Percent-decoding: "%41" is "A"; a '%' not followed by two hex digits
// stays as it is. With `plus_as_space` (HTML form data, as in query
// strings) '+' is a blank: "a+b%20c" is "a b c".
std::string percent_decode(std::string_view text, bool plus_as_space = false);

// Why PostgreSQL would refuse `text` as a text value: "holds a NUL character
// (U+0000)" or "is not valid UTF-8". Nothing when it would take it.
std::optional<std::string_view> text_fault(std::string_view text);

// serde-style description of a value in a type error ("integer `5`").
std::string describe_json_value(const Json& value);

}  // namespace qel::ui
