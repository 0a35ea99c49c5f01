// Reading request bodies before a handler runs. A body that cannot become
// the handler's payload is refused here with a plain-text answer (415, 400
// or 422), so that a malformed request is refused the same way whether or
// not the server is read-only.
#pragma once

#include <optional>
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

// One parsed JSON body: the value, and the members of a top-level object
// that were given more than once.
struct JsonBody {
  Json value;
  std::vector<std::string> duplicates;
  std::string end_position;  // "line L column C" of the end of the text
};

// One JSON value with nothing but white space after it, else 400.
Result<JsonBody, Response> parse_json_body(std::string_view text);

// Reads the members of a body that must be an object of the named shape
// ("struct FailPayload"). Members it is not asked for are skipped.
class ObjectReader {
 public:
  static Result<ObjectReader, Response> open(const JsonBody& body, std::string shape);

  // The member's value, null included; nullptr when it is missing. A
  // member given twice is refused.
  Result<const Json*, Response> get(std::string_view name) const;
  // The same, with null taken as missing.
  Result<const Json*, Response> optional(std::string_view name) const;
  // Refused when missing; null is passed on for the caller to judge.
  Result<const Json*, Response> required(std::string_view name) const;
  // A text member; missing or null is absent.
  Result<std::optional<std::string>, Response> text(std::string_view name) const;
  // A boolean member; missing is false, null is refused.
  Result<bool, Response> flag(std::string_view name) const;

  // 422 "{path}: invalid type: {what the value is}, expected {expected}".
  Response invalid_type(std::string_view path, const Json& value, std::string_view expected) const;
  Response refuse(std::string_view message) const;

 private:
  ObjectReader(const JsonBody& body, std::string shape) : body_(&body), shape_(std::move(shape)) {}
  const JsonBody* body_;
  std::string shape_;
};

// The query string's parameters, form-decoded, in order. Reading one
// refuses a parameter given twice.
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
};

// Decimal digits with an optional sign, within the signed 64-bit range.
Result<std::int64_t, std::string> parse_i64(std::string_view text);

// "a+b%20c" as HTML form data: "a b c".
std::string form_decode(std::string_view text);

// serde-style description of a value in a type error ("integer `5`").
std::string describe_json_value(const Json& value);

}  // namespace qel::ui
