#include "util/json.h"

#include "util/json_writer.h"

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <vector>

namespace qel {
namespace {

// Binary subtype of the markers made by embed(). Parsing JSON text never
// yields a binary value, so no real value can be mistaken for a marker.
constexpr std::uint64_t kRawJsonSubtype = 0x71656c;  // "qel"

bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_number_char(char c) { return is_digit(c) || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Index just past the number token that starts at text[i] ('-' or a digit):
// the longest run of characters a number can contain. In valid JSON a number
// is never directly followed by such a character.
size_t number_end(std::string_view text, size_t i) {
  while (i < text.size() && is_number_char(text[i])) ++i;
  return i;
}

// -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool valid_number(std::string_view t) {
  size_t i = 0;
  auto run = [&] {
    const size_t start = i;
    while (i < t.size() && is_digit(t[i])) ++i;
    return i - start;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0')
    ++i;
  else if (run() == 0)
    return false;
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (run() == 0) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (run() == 0) return false;
  }
  return i == t.size();
}

}  // namespace

Result<RawJson, std::string> RawJson::parse(std::string_view text) {
  // nlohmann reads the structure, strings and literals, but refuses numbers
  // beyond a double's range, which PostgreSQL's numeric can hold. So number
  // tokens are checked here and handed to it as 0.
  if (text.substr(0, 3) == "\xEF\xBB\xBF")  // nlohmann would skip a byte order mark
    return Err{std::string("invalid JSON: byte order mark")};
  std::string compact, skeleton;
  compact.reserve(text.size());
  skeleton.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = detail::json_string_end(text, i);
      compact += text.substr(i, end - i);
      skeleton += text.substr(i, end - i);
      i = end;
    } else if (c == '-' || is_digit(c)) {
      const size_t end = number_end(text, i);
      const std::string_view token = text.substr(i, end - i);
      if (!valid_number(token)) return Err{"invalid JSON: bad number " + std::string(token)};
      compact += token;
      skeleton += '0';
      i = end;
    } else {
      if (!is_space(c)) compact += c;
      skeleton += c;
      ++i;
    }
  }
  if (!Json::accept(skeleton)) return Err{std::string("invalid JSON")};
  return RawJson(std::move(compact));
}

RawJson RawJson::from_server_json(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      const size_t end = detail::json_string_end(text, i);
      compact.append(text, i, end - i);
      i = end;
    } else {
      if (!is_space(c)) compact += c;
      ++i;
    }
  }
  return RawJson(std::move(compact));
}

RawJson RawJson::from(const Json& value) { return RawJson(dump_compact(value)); }

Json RawJson::to_json() const {
  // Numbers beyond a double's range would make nlohmann fail: they are read
  // as 0 and then set to their value, ±infinity (values arrive in text order).
  std::string text;
  std::vector<double> numbers;  // per number token, in text order
  bool any_overflow = false;
  for (size_t i = 0; i < text_.size();) {
    const char c = text_[i];
    if (c == '"') {
      const size_t end = detail::json_string_end(text_, i);
      text.append(text_, i, end - i);
      i = end;
    } else if (c == '-' || is_digit(c)) {
      const size_t end = number_end(text_, i);
      const std::string token = text_.substr(i, end - i);
      numbers.push_back(std::strtod(token.c_str(), nullptr));
      const bool overflow = std::isinf(numbers.back());
      any_overflow = any_overflow || overflow;
      text += overflow ? std::string("0") : token;
      i = end;
    } else {
      text += c;
      ++i;
    }
  }
  if (!any_overflow) return Json::parse(text_);
  size_t index = 0;
  return Json::parse(text, [&](int, Json::parse_event_t event, Json& parsed) {
    if (event == Json::parse_event_t::value && parsed.is_number()) {
      if (std::isinf(numbers[index])) parsed = numbers[index];
      ++index;
    }
    return true;
  });
}

Json embed(const RawJson& raw) {
  const std::string& text = raw.text();
  return Json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kRawJsonSubtype);
}

std::string dump_compact(const Json& value) {
  std::string out;
  JsonWriter(out).value(value);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  JsonWriter(out, JsonLayout::Pretty).value(value);
  return out;
}

namespace detail {

std::size_t json_string_end(std::string_view text, std::size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

std::optional<std::string_view> embedded_raw(const Json& value) {
  if (!value.is_binary()) return std::nullopt;
  const auto& bin = value.get_binary();
  if (!bin.has_subtype() || bin.subtype() != kRawJsonSubtype) return std::nullopt;
  return std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size());
}

}  // namespace detail

}  // namespace qel
