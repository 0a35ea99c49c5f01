/*
 * Converts values between C++ and PostgreSQL's text format, one PgType specialization per scalar
 * type. encode writes the text sent for a parameter, accepts checks a result column's type OID,
 * and decode parses the column's text, returning a message instead of a value when the text is
 * malformed. The array functions at the end work one level up: they join element texts into one
 * literal or split it again, leaving each element's own conversion to the caller. Nothing here
 * keeps state between calls.
 */
#include "db/types.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "util/hex.h"
#include "util/uuid_text.h"

namespace qel::db {
namespace {

// Takes the whole text or nothing. With Int as int16_t, "12x" fails because parsing stops at the
// x, "40000" because it is out of range, and an empty text because it has no digits.
template <class Int>
Result<Int, std::string> parse_int(std::string_view text) {
  Int value{};
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || ptr != text.data() + text.size())
    return Err{fmt::format("invalid integer {:?}", text)};
  return value;
}

}  // namespace

// --- bool
const char* PgType<bool>::name() { return "BOOL"; }
bool PgType<bool>::accepts(Oid o) { return o == oid::kBool; }
std::string PgType<bool>::encode(const bool& v) { return v ? "true" : "false"; }
// The server prints booleans as t and f, so the longer words that encode sends are not accepted
// back.
Result<bool, std::string> PgType<bool>::decode(std::string_view text) {
  if (text == "t") return true;
  if (text == "f") return false;
  return Err{fmt::format("invalid boolean {:?}", text)};
}

// --- integers
const char* PgType<std::int16_t>::name() { return "INT2"; }
// Integer widths must match exactly: an INT4 column is refused here and by the 64-bit type alike,
// even if its values would fit.
bool PgType<std::int16_t>::accepts(Oid o) { return o == oid::kInt2; }
std::string PgType<std::int16_t>::encode(const std::int16_t& v) { return std::to_string(v); }
Result<std::int16_t, std::string> PgType<std::int16_t>::decode(std::string_view text) {
  return parse_int<std::int16_t>(text);
}

const char* PgType<std::int32_t>::name() { return "INT4"; }
bool PgType<std::int32_t>::accepts(Oid o) { return o == oid::kInt4; }
std::string PgType<std::int32_t>::encode(const std::int32_t& v) { return std::to_string(v); }
Result<std::int32_t, std::string> PgType<std::int32_t>::decode(std::string_view text) {
  return parse_int<std::int32_t>(text);
}

const char* PgType<std::int64_t>::name() { return "INT8"; }
bool PgType<std::int64_t>::accepts(Oid o) { return o == oid::kInt8; }
std::string PgType<std::int64_t>::encode(const std::int64_t& v) { return std::to_string(v); }
Result<std::int64_t, std::string> PgType<std::int64_t>::decode(std::string_view text) {
  return parse_int<std::int64_t>(text);
}

// --- double
const char* PgType<double>::name() { return "FLOAT8"; }
bool PgType<double>::accepts(Oid o) { return o == oid::kFloat8; }
// The special values are spelled as decode compares them. For the rest, fmt's default format gives
// the shortest digits that read back as the same double, so 0.1 goes out as 0.1.
std::string PgType<double>::encode(const double& v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "Infinity" : "-Infinity";
  return fmt::format("{}", v);
}
Result<double, std::string> PgType<double>::decode(std::string_view text) {
  if (text == "NaN") return std::numeric_limits<double>::quiet_NaN();
  if (text == "Infinity") return std::numeric_limits<double>::infinity();
  if (text == "-Infinity") return -std::numeric_limits<double>::infinity();
  // strtod needs a terminating NUL, which a string_view does not promise, hence the copy.
  std::string s(text);
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // The empty check is needed on its own: for an empty text strtod stops at the start, which is
  // also the end, and the result would pass as 0.
  if (s.empty() || end != s.c_str() + s.size()) return Err{fmt::format("invalid float {:?}", text)};
  return v;
}

// --- text
const char* PgType<std::string>::name() { return "TEXT"; }
// Wider than the one OID parameters are sent as. A type added here needs its array OID in
// accepts_array<std::string> as well.
bool PgType<std::string>::accepts(Oid o) {
  return o == oid::kText || o == oid::kVarchar || o == oid::kBpchar || o == oid::kName;
}
std::string PgType<std::string>::encode(const std::string& v) { return v; }
Result<std::string, std::string> PgType<std::string>::decode(std::string_view text) { return std::string(text); }

// --- bytea (hex output format, which every session selects)
const char* PgType<Bytes>::name() { return "BYTEA"; }
bool PgType<Bytes>::accepts(Oid o) { return o == oid::kBytea; }
std::string PgType<Bytes>::encode(const Bytes& v) {
  std::string out = "\\x";
  util::append_hex(out, v);
  return out;
}
Result<Bytes, std::string> PgType<Bytes>::decode(std::string_view text) {
  // The size test comes first so that the two prefix characters can be read. The prefix has two
  // characters, so an even total means an even number of digits.
  if (text.size() < 2 || text[0] != '\\' || text[1] != 'x' || text.size() % 2 != 0)
    return Err{std::string("bytea value is not in hex format")};
  // Two digits make a byte: \x4142 has six characters and gives (6 - 2) / 2 = 2 bytes, while a
  // bare \x gives an empty value.
  Bytes out((text.size() - 2) / 2);
  if (!util::decode_hex(text.substr(2), out)) return Err{std::string("invalid hex digit in bytea value")};
  return out;
}

// --- timestamptz
const char* PgType<Timestamp>::name() { return "TIMESTAMPTZ"; }
bool PgType<Timestamp>::accepts(Oid o) { return o == oid::kTimestamptz; }
std::string PgType<Timestamp>::encode(const Timestamp& v) { return format_pg_timestamptz(v); }
Result<Timestamp, std::string> PgType<Timestamp>::decode(std::string_view text) {
  return parse_pg_timestamptz(text);
}

// --- uuid
const char* PgType<Uuid>::name() { return "UUID"; }
bool PgType<Uuid>::accepts(Oid o) { return o == oid::kUuid; }
std::string PgType<Uuid>::encode(const Uuid& v) { return util::uuid_text(v); }
// PostgreSQL writes the hyphenated form; the bare 32 digits are taken too,
// as the same parser takes them everywhere else.
Result<Uuid, std::string> PgType<Uuid>::decode(std::string_view text) {
  auto id = util::parse_uuid(text, util::UuidForms::Plain);
  if (!id) return Err{fmt::format("invalid uuid {:?}", text)};
  return *id;
}

// --- jsonb
const char* PgType<RawJson>::name() { return "JSONB"; }
bool PgType<RawJson>::accepts(Oid o) { return o == oid::kJsonb || o == oid::kJson; }
std::string PgType<RawJson>::encode(const RawJson& v) { return v.text(); }
// Only json and jsonb columns are read as RawJson, and the server checked
// their values on the way in.
Result<RawJson, std::string> PgType<RawJson>::decode(std::string_view text) {
  return RawJson::from_server_json(text);
}

// --- arrays
std::string encode_array_literal(const std::vector<std::optional<std::string>>& elements) {
  std::string out = "{";
  bool first = true;
  for (const auto& e : elements) {
    if (!first) out += ',';
    first = false;
    // Left unquoted, since a quoted "NULL" is the four-letter string.
    if (!e) {
      out += "NULL";
      continue;
    }
    // Quoting every element means commas, braces and empty strings need no special case; only the
    // quote and the backslash are escaped.
    out += '"';
    for (char c : *e) {
      if (c == '"' || c == '\\') out += '\\';
      out += c;
    }
    out += '"';
  }
  out += '}';
  return out;
}

// Walks the text between the braces with one index, an element and then a comma per round.
// {"a,b",NULL,c} gives the string a,b, an absent element and the string c.
Result<std::vector<std::optional<std::string>>, std::string> decode_array_literal(std::string_view text) {
  if (!text.empty() && text[0] == '[') return Err{std::string("array with explicit bounds is not supported")};
  if (text.size() < 2 || text.front() != '{' || text.back() != '}')
    return Err{fmt::format("invalid array literal {:?}", text)};
  std::vector<std::optional<std::string>> out;
  std::string_view body = text.substr(1, text.size() - 2);
  // Without this, {} would enter the loop and be reported as unterminated.
  if (body.empty()) return out;
  size_t i = 0;
  while (true) {
    // Reached after a trailing comma, as in {a,}: the comma promised another element and none
    // follows.
    if (i >= body.size()) return Err{std::string("unterminated array literal")};
    if (body[i] == '{') return Err{std::string("multi-dimensional arrays are not supported")};
    if (body[i] == '"') {
      std::string value;
      ++i;
      while (i < body.size() && body[i] != '"') {
        // Steps over the backslash so that the next character is taken literally, even a quote.
        // That step can reach the end of the body, so the bound is checked again before reading.
        if (body[i] == '\\') ++i;
        if (i < body.size()) value += body[i++];
      }
      if (i >= body.size()) return Err{std::string("unterminated quoted array element")};
      ++i;  // closing quote
      out.emplace_back(std::move(value));
    } else {
      size_t end = body.find(',', i);
      std::string_view raw = body.substr(i, end == std::string_view::npos ? body.size() - i : end - i);
      i += raw.size();
      // Only an unquoted NULL means absent; a quoted one took the branch above and stays a string.
      if (raw.size() == 4 && (raw == "NULL" || raw == "null")) {
        out.emplace_back(std::nullopt);
      } else {
        out.emplace_back(std::string(raw));
      }
    }
    // The body may end only right after an element. Anything but a comma here, such as the b in
    // {"a"b}, makes the literal malformed.
    if (i == body.size()) break;
    if (body[i] != ',') return Err{std::string("malformed array literal")};
    ++i;
  }
  return out;
}

}  // namespace qel::db
