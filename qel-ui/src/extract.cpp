#include "extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace qel::ui {
namespace {

std::string lowered(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

std::string_view trimmed(std::string_view s) {
  const auto first = s.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(" \t") - first + 1);
}

std::string position_of(std::string_view text, size_t offset) {
  offset = std::min(offset, text.size());
  size_t line = 1, column = 0;
  for (size_t i = 0; i < offset; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {} column {}", line, column);
}

// The reader's own description out of nlohmann's message, without its
// exception id and position prefix.
std::string parse_description(const std::string& what) {
  auto colon = what.find(": ");
  return colon == std::string::npos ? what : what.substr(colon + 2);
}

constexpr std::string_view kDeserialize = "Failed to deserialize the JSON body into the target type";

}  // namespace

bool is_json_content_type(std::optional<std::string_view> content_type) {
  if (!content_type) return false;
  auto mime = lowered(trimmed(content_type->substr(0, content_type->find(';'))));
  if (mime == "application/json") return true;
  return mime.starts_with("application/") && mime.ends_with("+json") && mime.size() > std::string_view("application/+json").size();
}

Response unsupported_media_type() { return Response::text(415, "Expected request with `Content-Type: application/json`"); }

Response body_too_large() { return Response::text(413, "Failed to buffer the request body: length limit exceeded"); }

Response body_unreadable(std::string_view description) {
  return Response::text(400, fmt::format("Failed to buffer the request body: {}", description));
}

Result<JsonBody, Response> parse_json_body(std::string_view text) {
  JsonBody body;
  std::set<std::string> seen;
  auto callback = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::key && depth == 1 && parsed.is_string()) {
      auto key = parsed.get<std::string>();
      if (!seen.insert(key).second) body.duplicates.push_back(std::move(key));
    }
    return true;
  };
  try {
    body.value = Json::parse(text.begin(), text.end(), callback);
  } catch (const Json::parse_error& e) {
    return Err{Response::text(400, fmt::format("Failed to parse the request body as JSON: {} at {}",
                                               parse_description(e.what()), position_of(text, e.byte > 0 ? e.byte - 1 : 0)))};
  }
  body.end_position = position_of(text, text.size());
  return body;
}

std::string describe_json_value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "null";
    case Json::value_t::boolean: return fmt::format("boolean `{}`", v.get<bool>());
    case Json::value_t::number_integer: return fmt::format("integer `{}`", v.get<std::int64_t>());
    case Json::value_t::number_unsigned: return fmt::format("integer `{}`", v.get<std::uint64_t>());
    case Json::value_t::number_float: return fmt::format("floating point `{}`", v.get<double>());
    case Json::value_t::string: return fmt::format("string {}", v.dump());
    case Json::value_t::array: return "sequence";
    default: return "map";
  }
}

Result<ObjectReader, Response> ObjectReader::open(const JsonBody& body, std::string shape) {
  ObjectReader reader(body, std::move(shape));
  if (!body.value.is_object()) return Err{reader.invalid_type(body.value, reader.shape_)};
  return reader;
}

Result<const Json*, Response> ObjectReader::optional(std::string_view name) const {
  if (std::find(body_->duplicates.begin(), body_->duplicates.end(), name) != body_->duplicates.end()) {
    return Err{refuse(fmt::format("duplicate field `{}`", name))};
  }
  auto it = body_->value.find(std::string(name));
  if (it == body_->value.end() || it->is_null()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*, Response> ObjectReader::required(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, optional(name));
  if (value) return value;
  auto it = body_->value.find(std::string(name));
  if (it == body_->value.end()) return Err{refuse(fmt::format("missing field `{}`", name))};
  return &*it;
}

Response ObjectReader::invalid_type(const Json& value, std::string_view expected) const {
  return refuse(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
}

Response ObjectReader::refuse(std::string_view message) const {
  return Response::text(422, fmt::format("{}: {} at {}", kDeserialize, message, body_->end_position));
}

}  // namespace qel::ui
