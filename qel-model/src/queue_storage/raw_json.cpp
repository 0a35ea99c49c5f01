/*
 * Scans JSON text directly to split, classify, decode and compare values without building a
 * document tree. The scanners string_end and value_end find where a value stops; elements_of and
 * members_of use them to cut containers into views, which the public readers copy into owned
 * values and equal_text walks recursively. Numbers are compared through Decimal, as digit strings
 * with an exponent. from_jsonb_output works the other way round, producing the compact text that
 * these scanners depend on.
 */
#include "queue_storage/raw_json.h"

#include <algorithm>
#include <cstdint>
#include <map>

namespace qel::queue_storage::raw_json {
namespace {

// RawJson text is compact and valid: no whitespace outside strings, so every
// value ends at the first ',', ']' or '}' outside strings and brackets.
size_t string_end(std::string_view text, size_t i) {
  // Starts after the opening quote at `i` and returns the position past the closing one. A
  // backslash skips the next character, so an escaped quote does not end the string: for "a\"b"
  // the result is 6, its full length.
  for (size_t j = i + 1; j < text.size(); ++j) {
    if (text[j] == '\\') {
      ++j;
    } else if (text[j] == '"') {
      return j + 1;
    }
  }
  return text.size();
}

size_t value_end(std::string_view text, size_t i) {
  const char c = text[i];
  if (c == '"') return string_end(text, i);
  if (c == '{' || c == '[') {
    // One counter serves both bracket types, which is enough because valid text nests them
    // properly. For [1,[2]],3 from position 0 the depth goes 1, 2, 1, 0 and the result is 7, the
    // comma after the outer array.
    int depth = 0;
    for (size_t j = i; j < text.size();) {
      const char d = text[j];
      if (d == '"') {
        // Strings are jumped over whole, so a bracket inside one does not change the depth.
        j = string_end(text, j);
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) return j + 1;
      }
      ++j;
    }
    return text.size();
  }
  size_t j = i;
  while (j < text.size() && text[j] != ',' && text[j] != ']' && text[j] != '}') ++j;
  return j;
}

Kind kind_at(std::string_view text) {
  // In valid JSON the first character settles the kind; what is left for the default is a digit or
  // a minus sign. Empty text counts as null.
  switch (text.empty() ? 'n' : text[0]) {
    case 'n':
      return Kind::Null;
    case 't':
    case 'f':
      return Kind::Boolean;
    case '"':
      return Kind::String;
    case '[':
      return Kind::Array;
    case '{':
      return Kind::Object;
    default:
      return Kind::Number;
  }
}

std::string decode_string(std::string_view text) {
  // Without a backslash the decoded text is what stands between the quotes, so the parser is
  // needed just for escapes.
  if (text.find('\\') == std::string_view::npos) return std::string(text.substr(1, text.size() - 2));
  return Json::parse(text).get<std::string>();
}

std::vector<std::string_view> elements_of(std::string_view text) {
  std::vector<std::string_view> out;
  // The views point into `text`, which must outlive them. For [1,"a,b"] the first element spans 1
  // to 2, the comma is stepped over, and the second spans 3 to 8, where the closing bracket ends
  // the loop.
  for (size_t i = 1; i < text.size() && text[i] != ']';) {
    const size_t end = value_end(text, i);
    out.push_back(text.substr(i, end - i));
    i = end + (end < text.size() && text[end] == ',' ? 1 : 0);
  }
  return out;
}

std::vector<std::pair<std::string_view, std::string_view>> members_of(std::string_view text) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  for (size_t i = 1; i < text.size() && text[i] != '}';) {
    // Key views keep their quotes and escapes, so callers decode them before comparing. In {"a":1}
    // the key ends at 4 and the value starts at 5; the fixed step of one relies on there being no
    // blank around the colon.
    const size_t key_end = string_end(text, i);
    const size_t value_start = key_end + 1;  // past ':'
    const size_t end = value_end(text, value_start);
    out.emplace_back(text.substr(i, key_end - i), text.substr(value_start, end - value_start));
    i = end + (end < text.size() && text[end] == ',' ? 1 : 0);
  }
  return out;
}

// A number as sign, significant digits and exponent: 120, 1.2e2 and 120.0
// all give (+, "12", 1). Zero has no digits and no sign.
struct Decimal {
  bool negative = false;
  std::string digits;
  std::int64_t exponent = 0;
  bool exact = true;  // false when the exponent is beyond any sane range
  bool operator==(const Decimal&) const = default;
};

Decimal decimal_of(std::string_view text) {
  Decimal d;
  size_t i = 0;
  if (i < text.size() && text[i] == '-') {
    d.negative = true;
    ++i;
  }
  std::string digits;
  std::int64_t exponent = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) digits += text[i];
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
      digits += text[i];
      // Each fraction digit joins the integer digits and moves the exponent down by one, so 1.25
      // is held as 125 with exponent -2.
      --exponent;
    }
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    bool negative_exponent = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative_exponent = text[i++] == '-';
    const std::string_view e = text.substr(i);
    // At most 15 digits are converted, which keeps the sum well inside 64 bits. A longer exponent
    // is not evaluated, and the number is marked inexact instead.
    if (e.size() > 15) {
      d.exact = false;
    } else {
      std::int64_t v = 0;
      for (char c : e) v = v * 10 + (c - '0');
      exponent += negative_exponent ? -v : v;
    }
  }
  const size_t first = digits.find_first_not_of('0');
  if (first == std::string::npos) return Decimal{false, {}, 0, d.exact};  // zero, whatever its sign
  digits.erase(0, first);
  const size_t last = digits.find_last_not_of('0');
  // Each trailing zero dropped raises the exponent by one. For 0.050 the digits are 0050 with
  // exponent -3; stripping leading zeros gives 50, and dropping the last zero gives 5 with
  // exponent -2, the same as for 5e-2.
  exponent += static_cast<std::int64_t>(digits.size() - 1 - last);
  digits.erase(last + 1);
  d.digits = std::move(digits);
  d.exponent = exponent;
  return d;
}

bool equal_text(std::string_view a, std::string_view b) {
  if (a == b) return true;
  const Kind kind = kind_at(a);
  if (kind != kind_at(b)) return false;
  switch (kind) {
    case Kind::Null:
    case Kind::Boolean:
      return false;  // equal texts were caught above
    case Kind::Number: {
      const Decimal x = decimal_of(a), y = decimal_of(b);
      // Inexact numbers hold no usable exponent, so two different huge ones could look alike here.
      // They are equal only when their texts are identical, which the first test has already
      // decided.
      return x.exact && y.exact && x == y;
    }
    case Kind::String:
      return decode_string(a) == decode_string(b);
    case Kind::Array: {
      const auto xs = elements_of(a), ys = elements_of(b);
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i) {
        if (!equal_text(xs[i], ys[i])) return false;
      }
      return true;
    }
    case Kind::Object: {
      std::map<std::string, std::string_view> xs, ys;
      for (auto [k, v] : members_of(a)) xs[decode_string(k)] = v;
      for (auto [k, v] : members_of(b)) ys[decode_string(k)] = v;
      if (xs.size() != ys.size()) return false;
      for (auto x = xs.begin(), y = ys.begin(); x != xs.end(); ++x, ++y) {
        if (x->first != y->first || !equal_text(x->second, y->second)) return false;
      }
      return true;
    }
  }
  return false;
}

// A member or element cut at the value boundaries of compact, valid text is
// itself one compact, valid value.
RawJson fragment(std::string_view text) { return RawJson::from_compact_unchecked(std::string(text)); }

// Length of the well-formed UTF-8 sequence at text[i] (a byte of 0x80 or
// more), or 0 when there is none: no overlong forms, no surrogates, nothing
// past U+10FFFF.
size_t utf8_sequence(std::string_view text, size_t i) {
  // Reading past the end gives 0, which lies in none of the continuation ranges, so a sequence cut
  // off by the end of the text counts as malformed.
  const auto byte = [&](size_t k) { return i + k < text.size() ? static_cast<unsigned char>(text[i + k]) : 0u; };
  const unsigned b0 = byte(0);
  const auto in = [](unsigned b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; };
  if (in(b0, 0xC2, 0xDF)) return in(byte(1), 0x80, 0xBF) ? 2 : 0;
  if (in(b0, 0xE0, 0xEF)) {
    // The second byte carries the special limits: after E0 it starts at A0 to exclude overlong
    // forms, and after ED it stops at 9F to exclude the surrogates.
    const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80, hi = b0 == 0xED ? 0x9F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) ? 3 : 0;
  }
  if (in(b0, 0xF0, 0xF4)) {
    // After F0 the second byte starts at 90, again against overlong forms, and after F4 it stops
    // at 8F, which is U+10FFFF.
    const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80, hi = b0 == 0xF4 ? 0x8F : 0xBF;
    return in(byte(1), lo, hi) && in(byte(2), 0x80, 0xBF) && in(byte(3), 0x80, 0xBF) ? 4 : 0;
  }
  return 0;
}

}  // namespace

Result<RawJson, std::string> from_jsonb_output(std::string_view text) {
  std::string compact;
  compact.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      ++i;
      continue;
    }
    if (c != '"') {
      // A run of punctuation, digits and literals, up to the next blank or string.
      const size_t end = std::min(text.find_first_of(" \t\n\r\"", i), text.size());
      // Copied as text, so digits and trailing zeros survive unchanged: {"a": [1, 2.50]} becomes
      // {"a":[1,2.50]}.
      compact.append(text, i, end - i);
      i = end;
      continue;
    }
    const size_t start = i++;
    for (;;) {
      // Text ending inside a string goes to the parser too. The test must stay ahead of the read,
      // since skipping an escape can carry `i` past the end.
      if (i >= text.size()) return RawJson::parse(text);
      const auto b = static_cast<unsigned char>(text[i]);
      if (b == '"') break;
      if (b == '\\') {
        i += 2;
      } else if (b < 0x20) {
        // The parser gets the whole original text, and the compact copy built so far is dropped.
        return RawJson::parse(text);
      } else if (b < 0x80) {
        ++i;
      } else if (const size_t n = utf8_sequence(text, i); n != 0) {
        i += n;
      } else {
        return RawJson::parse(text);
      }
    }
    ++i;  // the closing quote
    // The string is appended with its quotes, escapes and inner blanks untouched; only blanks
    // outside strings are removed.
    compact.append(text, start, i - start);
  }
  return RawJson::from_compact_unchecked(std::move(compact));
}

Kind kind_of(const RawJson& value) { return kind_at(value.text()); }

std::string describe(const RawJson& value) {
  const std::string& t = value.text();
  switch (kind_of(value)) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean `" + t + "`";
    case Kind::Number:
      return "number `" + t + "`";
    case Kind::String:
      // The raw text already has its quotes and escapes, so it is shown as it stands.
      return "string " + t;
    case Kind::Array:
      return "a sequence";
    case Kind::Object:
      return "a map";
  }
  return t;
}

std::vector<std::pair<std::string, RawJson>> object_members(const RawJson& value) {
  std::vector<std::pair<std::string, RawJson>> out;
  const auto members = members_of(value.text());
  out.reserve(members.size());
  // Repeated names are all kept, in text order, so a caller can detect duplicates, as the payload
  // decoder does.
  for (auto [k, v] : members) out.emplace_back(decode_string(k), fragment(v));
  return out;
}

std::vector<RawJson> array_elements(const RawJson& value) {
  std::vector<RawJson> out;
  const auto elements = elements_of(value.text());
  out.reserve(elements.size());
  for (auto e : elements) out.push_back(fragment(e));
  return out;
}

// The kind is not checked here: given the text true, the decoder would cut both ends and return
// "ru", so callers test kind_of first.
std::string string_value(const RawJson& value) { return decode_string(value.text()); }

bool equal(const RawJson& a, const RawJson& b) { return equal_text(a.text(), b.text()); }

const RawJson& empty_object() {
  // Built on the first call, with initialization that the language makes thread-safe, and kept
  // until the program ends, so callers may hold on to the reference.
  static const RawJson value = RawJson::from(Json::object());
  return value;
}

}  // namespace qel::queue_storage::raw_json
