#include "extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <limits>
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
  } catch (const Json::out_of_range&) {
    // A number beyond a double's range (1e999): the reader names no position for it.
    return Err{Response::text(400, "Failed to parse the request body as JSON: number out of range")};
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
  if (!body.value.is_object()) return Err{reader.invalid_type("", body.value, reader.shape_)};
  return reader;
}

Result<const Json*, Response> ObjectReader::get(std::string_view name) const {
  if (std::find(body_->duplicates.begin(), body_->duplicates.end(), name) != body_->duplicates.end()) {
    return Err{refuse(fmt::format("duplicate field `{}`", name))};
  }
  auto it = body_->value.find(std::string(name));
  if (it == body_->value.end()) return static_cast<const Json*>(nullptr);
  return &*it;
}

Result<const Json*, Response> ObjectReader::optional(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  return value && value->is_null() ? nullptr : value;
}

Result<const Json*, Response> ObjectReader::required(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  if (!value) return Err{refuse(fmt::format("missing field `{}`", name))};
  return value;
}

Result<std::optional<std::string>, Response> ObjectReader::text(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, optional(name));
  if (!value) return std::optional<std::string>{};
  if (!value->is_string()) return Err{invalid_type(name, *value, "a string")};
  return std::optional(value->get<std::string>());
}

Result<bool, Response> ObjectReader::flag(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, get(name));
  if (!value) return false;
  if (!value->is_boolean()) return Err{invalid_type(name, *value, "a boolean")};
  return value->get<bool>();
}

Response ObjectReader::invalid_type(std::string_view path, const Json& value, std::string_view expected) const {
  if (path.empty()) return refuse(fmt::format("invalid type: {}, expected {}", describe_json_value(value), expected));
  return refuse(fmt::format("{}: invalid type: {}, expected {}", path, describe_json_value(value), expected));
}

std::string form_decode(std::string_view text) {
  auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '+') {
      out += ' ';
    } else if (text[i] == '%' && i + 2 < text.size() && hex(text[i + 1]) >= 0 && hex(text[i + 2]) >= 0) {
      out += static_cast<char>(hex(text[i + 1]) * 16 + hex(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

QueryReader::QueryReader(std::optional<std::string_view> query) {
  if (!query) return;
  size_t start = 0;
  while (start <= query->size()) {
    auto amp = query->find('&', start);
    auto pair = query->substr(start, amp == std::string_view::npos ? std::string_view::npos : amp - start);
    if (!pair.empty()) {
      auto eq = pair.find('=');
      pairs_.emplace_back(form_decode(pair.substr(0, eq)),
                          eq == std::string_view::npos ? std::string() : form_decode(pair.substr(eq + 1)));
    }
    if (amp == std::string_view::npos) break;
    start = amp + 1;
  }
}

Result<std::optional<std::string>, Response> QueryReader::text(std::string_view name) const {
  std::optional<std::string> found;
  for (const auto& [n, v] : pairs_) {
    if (n != name) continue;
    if (found) return Err{refuse(fmt::format("duplicate field `{}`", name))};
    found = v;
  }
  return found;
}

Result<std::int64_t, std::string> parse_i64(std::string_view text) {
  const bool negative = !text.empty() && text.front() == '-';
  if (!text.empty() && (text.front() == '-' || text.front() == '+')) text.remove_prefix(1);
  if (text.empty()) return Err{std::string("cannot parse integer from empty string")};
  const std::uint64_t limit = negative ? std::uint64_t{1} << 63 : (std::uint64_t{1} << 63) - 1;
  const std::string too_far = negative ? "number too small to fit in target type" : "number too large to fit in target type";
  std::uint64_t magnitude = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return Err{std::string("invalid digit found in string")};
    if (magnitude > (limit - static_cast<std::uint64_t>(c - '0')) / 10) return Err{too_far};
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return negative ? static_cast<std::int64_t>(~magnitude + 1) : static_cast<std::int64_t>(magnitude);
}

Result<std::optional<std::int64_t>, Response> QueryReader::integer(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, text(name));
  if (!value) return std::optional<std::int64_t>{};
  auto parsed = parse_i64(*value);
  if (!parsed) return Err{refuse(fmt::format("{}: {}", name, parsed.error()))};
  return std::optional(*parsed);
}

Result<std::optional<std::int32_t>, Response> QueryReader::integer32(std::string_view name) const {
  QEL_TRY_ASSIGN(auto value, integer(name));
  if (!value) return std::optional<std::int32_t>{};
  if (*value > INT32_MAX) return Err{refuse(fmt::format("{}: number too large to fit in target type", name))};
  if (*value < INT32_MIN) return Err{refuse(fmt::format("{}: number too small to fit in target type", name))};
  return std::optional(static_cast<std::int32_t>(*value));
}

Response QueryReader::refuse(std::string_view message) const {
  return Response::text(400, fmt::format("Failed to deserialize query string: {}", message));
}

Response ObjectReader::refuse(std::string_view message) const {
  return Response::text(422, fmt::format("{}: {} at {}", kDeserialize, message, body_->end_position));
}

}  // namespace qel::ui
