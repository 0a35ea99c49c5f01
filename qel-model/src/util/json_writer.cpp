#include "util/json_writer.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>

namespace qel {
namespace {

// Well-formed UTF-8 as the Unicode standard defines it (no overlong forms,
// no surrogates, nothing above U+10FFFF): exactly what nlohmann accepts.
bool valid_utf8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len = 0;
    unsigned char low = 0x80, high = 0xBF;  // the bounds of the second byte
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      if (c == 0xE0) low = 0xA0;
      if (c == 0xED) high = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      if (c == 0xF0) low = 0x90;
      if (c == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    if (i + len > s.size()) return false;
    const auto second = static_cast<unsigned char>(s[i + 1]);
    if (second < low || second > high) return false;
    for (std::size_t k = 2; k < len; ++k) {
      const auto next = static_cast<unsigned char>(s[i + k]);
      if (next < 0x80 || next > 0xBF) return false;
    }
    i += len;
  }
  return true;
}

// Whether JSON takes `text` as it is: printable ASCII other than the quote
// and the backslash. Eight bytes at a time, since every key and most values
// are checked.
bool is_plain(std::string_view text) {
  constexpr std::uint64_t kOnes = 0x0101010101010101, kHigh = 0x8080808080808080;
  // Bytes below `n` (n <= 128) in `x`, as the high bit of each such byte
  // among bytes below 0x80.
  auto below = [](std::uint64_t x, std::uint64_t n) { return (x - kOnes * n) & ~x & kHigh; };
  std::size_t i = 0;
  for (; i + 8 <= text.size(); i += 8) {
    std::uint64_t x;
    std::memcpy(&x, text.data() + i, 8);
    if ((x & kHigh) | below(x, 0x20) | below(x ^ (kOnes * '"'), 1) | below(x ^ (kOnes * '\\'), 1)) return false;
  }
  for (; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c >= 0x80 || c == '"' || c == '\\') return false;
  }
  return true;
}

// `n` more bytes at the end of `out`, to be written through the pointer:
// one size check for a whole token instead of one per character.
char* grow(std::string& out, std::size_t n) {
  const std::size_t at = out.size();
  out.resize(at + n);
  return out.data() + at;
}

// `"text"`, for text that needs no escape.
char* put_quoted(char* p, std::string_view text) {
  *p++ = '"';
  p = std::copy(text.begin(), text.end(), p);
  *p++ = '"';
  return p;
}

}  // namespace

void append_json_string(std::string& out, std::string_view text) {
  // Most strings (names, keys, timestamps) are printable ASCII with nothing
  // to escape: one scan, one copy.
  if (is_plain(text)) {
    put_quoted(grow(out, text.size() + 2), text);
    return;
  }
  if (!valid_utf8(text)) {
    // Rare: let nlohmann decide how each broken sequence is replaced.
    out += Json(std::string(text)).dump(-1, ' ', false, Json::error_handler_t::replace);
    return;
  }
  out += '"';
  std::size_t plain = 0;  // start of the run not yet copied
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    out.append(text, plain, i - plain);
    plain = i + 1;
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default: {
        static constexpr char kHex[] = "0123456789abcdef";
        out += "\\u00";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
    }
  }
  out.append(text, plain, text.size() - plain);
  out += '"';
}

JsonWriter::JsonWriter(std::string& out, JsonLayout layout) : out_(out), pretty_(layout == JsonLayout::Pretty) {}

void JsonWriter::newline(std::size_t depth) {
  if (!pretty_) return;
  out_ += '\n';
  out_.append(depth * 2, ' ');
}

void JsonWriter::before_item() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (items_.empty()) return;
  if (items_.back()++ > 0) out_ += ',';
  newline(items_.size());
}

void JsonWriter::close(char c) {
  const std::size_t n = items_.back();
  items_.pop_back();
  if (n > 0) newline(items_.size());
  out_ += c;
}

void JsonWriter::open(char c) {
  before_item();
  out_ += c;
  items_.push_back(0);
}

JsonWriter& JsonWriter::begin_object() {
  open('{');
  return *this;
}

JsonWriter& JsonWriter::end_object() {
  close('}');
  return *this;
}

JsonWriter& JsonWriter::begin_array() {
  open('[');
  return *this;
}

JsonWriter& JsonWriter::end_array() {
  close(']');
  return *this;
}

JsonWriter& JsonWriter::key(std::string_view name) {
  // Keys are nearly all plain names in compact output, where the comma
  // before a key, the key and its colon go out as one token.
  if (!pretty_ && !after_key_ && !items_.empty() && is_plain(name)) {
    const bool comma = items_.back()++ > 0;
    char* p = grow(out_, comma + name.size() + 3);
    if (comma) *p++ = ',';
    *put_quoted(p, name) = ':';
    after_key_ = true;
    return *this;
  }
  before_item();
  append_json_string(out_, name);
  out_ += pretty_ ? ": " : ":";
  after_key_ = true;
  return *this;
}

JsonWriter& JsonWriter::timestamp(Timestamp v) {
  // Written in place: the text is plain ASCII, so it needs neither a
  // string of its own nor a scan for escapes.
  before_item();
  char* p = grow(out_, kMaxRfc3339Size + 2);
  *p++ = '"';
  p = format_rfc3339_to(p, v);
  *p++ = '"';
  out_.resize(static_cast<std::size_t>(p - out_.data()));
  return *this;
}

JsonWriter& JsonWriter::null() {
  before_item();
  out_ += "null";
  return *this;
}

JsonWriter& JsonWriter::boolean(bool v) {
  before_item();
  out_ += v ? "true" : "false";
  return *this;
}

JsonWriter& JsonWriter::number(std::int64_t v) {
  before_item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::number_unsigned(std::uint64_t v) {
  before_item();
  char buf[24];
  out_.append(buf, std::to_chars(buf, buf + sizeof buf, v).ptr);
  return *this;
}

JsonWriter& JsonWriter::string(std::string_view v) {
  before_item();
  append_json_string(out_, v);
  return *this;
}

JsonWriter& JsonWriter::raw(const RawJson& v) {
  before_item();
  raw_text(v.text());
  return *this;
}

void JsonWriter::raw_text(std::string_view text) {
  if (!pretty_) {
    out_ += text;
    return;
  }
  // `text` is compact and valid (a RawJson's text): re-laid out token by
  // token; strings and numbers stay as written.
  std::size_t depth = items_.size();
  for (std::size_t i = 0; i < text.size();) {
    const char c = text[i];
    switch (c) {
      case '"': {
        const std::size_t end = detail::json_string_end(text, i);
        out_ += text.substr(i, end - i);
        i = end;
        continue;
      }
      case '{':
      case '[': {
        const char closing = c == '{' ? '}' : ']';
        out_ += c;
        if (i + 1 < text.size() && text[i + 1] == closing) {
          out_ += closing;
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

JsonWriter& JsonWriter::value(const Json& v) {
  switch (v.type()) {
    case Json::value_t::object:
      begin_object();
      for (auto it = v.begin(); it != v.end(); ++it) {
        key(it.key());
        value(it.value());
      }
      return end_object();
    case Json::value_t::array:
      begin_array();
      for (const auto& element : v) value(element);
      return end_array();
    case Json::value_t::string:
      return string(v.get_ref<const std::string&>());
    // Written in place: a dump per scalar builds a serializer, looks up the
    // locale and returns a temporary string, which dominated large answers.
    case Json::value_t::null:
      return null();
    case Json::value_t::boolean:
      return boolean(v.get<bool>());
    case Json::value_t::number_integer:
      return number(v.get<std::int64_t>());
    case Json::value_t::number_unsigned:
      return number_unsigned(v.get<std::uint64_t>());
    case Json::value_t::binary:
      if (auto raw = detail::embedded_raw(v)) {
        before_item();
        raw_text(*raw);
        return *this;
      }
      [[fallthrough]];  // a foreign binary value: nlohmann's own compact form
    default:
      before_item();
      out_ += v.dump(-1, ' ', false, Json::error_handler_t::replace);
      return *this;
  }
}

void write_value(JsonWriter& w, bool v) { w.boolean(v); }
void write_value(JsonWriter& w, std::string_view v) { w.string(v); }
void write_value(JsonWriter& w, const char* v) { w.string(v); }
void write_value(JsonWriter& w, const RawJson& v) { w.raw(v); }
void write_value(JsonWriter& w, const Timestamp& v) { w.timestamp(v); }

}  // namespace qel
