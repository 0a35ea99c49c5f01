#include "util/json.h"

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

// Index just past the string literal that starts at text[i] (a '"'), or the
// end of the text when the literal is not closed.
size_t string_end(std::string_view text, size_t i) {
  for (++i; i < text.size(); ++i) {
    if (text[i] == '\\')
      ++i;
    else if (text[i] == '"')
      return i + 1;
  }
  return text.size();
}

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

constexpr auto kErrors = Json::error_handler_t::replace;

// Writes a Json tree in the compact (indent < 0) or the pretty layout,
// expanding the RawJson markers made by embed().
class Writer {
 public:
  Writer(std::string& out, int indent)
      : out_(out), indent_(indent), scalars_(nlohmann::detail::output_adapter<char, std::string>(out), ' ', kErrors) {}

  void value(const Json& v, int depth) {
    switch (v.type()) {
      case Json::value_t::object: {
        if (v.empty()) {
          out_ += "{}";
          return;
        }
        out_ += '{';
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          scalar(Json(it.key()));
          out_ += indent_ < 0 ? ":" : ": ";
          value(it.value(), depth + 1);
        }
        newline(depth);
        out_ += '}';
        return;
      }
      case Json::value_t::array: {
        if (v.empty()) {
          out_ += "[]";
          return;
        }
        out_ += '[';
        bool first = true;
        for (const auto& element : v) {
          if (!first) out_ += ',';
          first = false;
          newline(depth + 1);
          value(element, depth + 1);
        }
        newline(depth);
        out_ += ']';
        return;
      }
      case Json::value_t::binary: {
        const auto& bin = v.get_binary();
        if (bin.has_subtype() && bin.subtype() == kRawJsonSubtype) {
          raw(std::string_view(reinterpret_cast<const char*>(bin.data()), bin.size()), depth);
          return;
        }
        scalar(v);  // a foreign binary value: nlohmann's own compact form
        return;
      }
      default:
        scalar(v);
    }
  }

 private:
  // The serializer Json::dump would build for each scalar (a locale lookup
  // and a temporary string every time), built once and writing in place.
  void scalar(const Json& v) { scalars_.dump(v, false, false, 0); }

  void newline(int depth) {
    if (indent_ < 0) return;
    out_ += '\n';
    out_.append(static_cast<size_t>(depth * indent_), ' ');
  }

  // `text` is compact and valid (a RawJson's text): copy it, re-laid out
  // token by token when pretty; strings and numbers stay as written.
  void raw(std::string_view text, int depth) {
    if (indent_ < 0) {
      out_ += text;
      return;
    }
    for (size_t i = 0; i < text.size();) {
      const char c = text[i];
      switch (c) {
        case '"': {
          const size_t end = string_end(text, i);
          out_ += text.substr(i, end - i);
          i = end;
          continue;
        }
        case '{':
        case '[': {
          const char close = c == '{' ? '}' : ']';
          out_ += c;
          if (i + 1 < text.size() && text[i + 1] == close) {
            out_ += close;
            i += 2;
            continue;
          }
          newline(++depth);
          break;
        }
        case '}':
        case ']':
          newline(--depth);
          out_ += c;
          break;
        case ',':
          out_ += ',';
          newline(depth);
          break;
        case ':':
          out_ += ": ";
          break;
        default:
          out_ += c;
      }
      ++i;
    }
  }

  std::string& out_;
  int indent_;
  nlohmann::detail::serializer<Json> scalars_;
};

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
      const size_t end = string_end(text, i);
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
      const size_t end = string_end(text_, i);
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
  Writer(out, -1).value(value, 0);
  return out;
}

std::string dump_pretty(const Json& value) {
  std::string out;
  Writer(out, 2).value(value, 0);
  return out;
}

}  // namespace qel
