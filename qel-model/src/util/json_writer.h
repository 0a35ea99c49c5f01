// JsonWriter: JSON written straight into one string, value by value, with
// no tree in between. Stored JSON (RawJson) is copied as the server sent
// it, never parsed again. The two layouts are byte for byte those of
// dump_compact and dump_pretty (json.h): the same string escapes as
// nlohmann with ensure_ascii off, the same indentation, "{}" and "[]" for
// empty containers.
//
//   std::string out;
//   JsonWriter w(out);
//   w.begin_object().key("id").number(7).key("args").raw(args).end_object();
//
// Misuse (a value where a key is due, unbalanced ends) is a programming
// error and is not detected.
#pragma once

#include <concepts>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "util/json.h"
#include "util/time.h"

namespace qel {

enum class JsonLayout { Compact, Pretty };

class JsonWriter {
 public:
  explicit JsonWriter(std::string& out, JsonLayout layout = JsonLayout::Compact);

  JsonWriter& begin_object();
  JsonWriter& end_object();
  JsonWriter& begin_array();
  JsonWriter& end_array();
  // The next member's name; its value follows.
  JsonWriter& key(std::string_view name);

  JsonWriter& null();
  JsonWriter& boolean(bool v);
  JsonWriter& number(std::int64_t v);
  JsonWriter& number_unsigned(std::uint64_t v);
  JsonWriter& string(std::string_view v);
  // As format_rfc3339 writes it, as a string.
  JsonWriter& timestamp(Timestamp v);
  // A stored value, copied as it is (re-indented in the pretty layout).
  JsonWriter& raw(const RawJson& v);
  // A value built as a tree, with its embedded RawJson values.
  JsonWriter& value(const Json& v);

 private:
  // Separator and line break before a value or key of the open container.
  void before_item();
  void newline(std::size_t depth);
  void open(char c);
  void close(char c);
  void raw_text(std::string_view text);

  std::string& out_;
  const bool pretty_;
  // Items written so far in each open container, innermost last.
  std::vector<std::size_t> items_;
  bool after_key_ = false;
};

// The text `write(JsonWriter&)` writes in a fresh writer.
template <class Write>
std::string write_json(JsonLayout layout, Write&& write) {
  std::string out;
  JsonWriter w(out, layout);
  write(w);
  return out;
}

// The same kept as one stored value in a tree being built for output.
template <class Write>
Json embed_written(Write&& write) {
  return embed(RawJson::from_compact_unchecked(write_json(JsonLayout::Compact, write)));
}

// Values by their C++ type: numbers, text, stored JSON as written,
// timestamps in RFC 3339, absent values as null, lists as arrays. Other
// types add their own overloads beside their definitions; these templates
// find them when they are instantiated.
void write_value(JsonWriter& w, bool v);
template <std::integral T>
void write_value(JsonWriter& w, T v) {
  if constexpr (std::is_signed_v<T>)
    w.number(v);
  else
    w.number_unsigned(v);
}
void write_value(JsonWriter& w, std::string_view v);
void write_value(JsonWriter& w, const char* v);
void write_value(JsonWriter& w, const RawJson& v);
void write_value(JsonWriter& w, const Timestamp& v);
template <class T>
void write_value(JsonWriter& w, const std::optional<T>& v) {
  if (v)
    write_value(w, *v);
  else
    w.null();
}
template <class T>
void write_value(JsonWriter& w, const std::vector<T>& v) {
  w.begin_array();
  for (const auto& element : v) write_value(w, element);
  w.end_array();
}
template <class T>
void write_member(JsonWriter& w, std::string_view name, const T& v) {
  w.key(name);
  write_value(w, v);
}

// `text` as a JSON string literal, quotes included, escaped exactly as
// nlohmann escapes it with ensure_ascii off (invalid UTF-8 becomes U+FFFD).
void append_json_string(std::string& out, std::string_view text);

}  // namespace qel
