// JSON as the system writes it. Member order is part of every output, so all
// objects are nlohmann::ordered_json. Values that the program only carries
// between tables or to a client (job args, payloads, metadata) are RawJson:
// their text is kept as it came from the database, so no number is rounded
// through a double on the way.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "util/result.h"

namespace qel {

using Json = nlohmann::ordered_json;

// A JSON value kept as text. Always holds one complete, valid JSON value.
class RawJson {
 public:
  // Checks that `text` is one valid JSON value (surrounding whitespace
  // allowed; numbers of any size or precision) and keeps it in compact form
  // (whitespace outside strings removed; strings and numbers kept exactly as
  // written).
  static Result<RawJson, std::string> parse(std::string_view text);
  // Text the database server produced for a json or jsonb value, which its
  // input functions have already checked: only brought into compact form.
  static RawJson from_server_json(std::string_view text);
  // A value built in the program.
  static RawJson from(const Json& value);
  // Text already known to be one valid value in compact form, such as a
  // member or element cut out of another RawJson's text or what a
  // JsonWriter wrote in the compact layout, taken as it is:
  // checking it again would only repeat work already done.
  static RawJson from_compact_unchecked(std::string compact) { return RawJson(std::move(compact)); }

  RawJson() : text_("null") {}

  const std::string& text() const { return text_; }
  // Gives the text away; what is left holds null.
  std::string into_text() && {
    std::string text = std::move(text_);
    text_ = "null";
    return text;
  }
  // Parses into a Json tree; numbers beyond 64-bit integers become doubles
  // (±infinity past a double's range), so use this only to inspect a value,
  // never to write it back out.
  Json to_json() const;

  friend bool operator==(const RawJson& a, const RawJson& b) { return a.text_ == b.text_; }

 private:
  explicit RawJson(std::string compact) : text_(std::move(compact)) {}
  std::string text_;
};

// An optional value as its JSON form, or null when absent.
template <class T>
Json optional_json(const std::optional<T>& value) {
  return value ? Json(*value) : Json(nullptr);
}

// Places a RawJson into a Json tree being built for output. The value is
// carried as an opaque marker that only dump_compact / dump_pretty expand;
// nlohmann's own dump() must not be used on such a tree.
Json embed(const RawJson& raw);

// Both forms escape strings as nlohmann does with ensure_ascii off (non-ASCII
// stays UTF-8); invalid UTF-8 in a string becomes U+FFFD instead of throwing.
// Embedded RawJson values keep their strings and numbers exactly as written.
//
// Compact output, no whitespace (the HTTP form).
std::string dump_compact(const Json& value);
// Pretty output: two-space indent, one member or element per line,
// ": " between key and value, "{}" / "[]" for empty containers; the same
// layout as nlohmann's dump(2) (the command-line form). No trailing newline.
std::string dump_pretty(const Json& value);

namespace detail {
// Index just past the string literal that starts at text[i] (a '"'), or the
// end of the text when the literal is not closed.
std::size_t json_string_end(std::string_view text, std::size_t i);
// The text of a value made by embed(), or nothing for any other value.
std::optional<std::string_view> embedded_raw(const Json& value);
}  // namespace detail

}  // namespace qel
