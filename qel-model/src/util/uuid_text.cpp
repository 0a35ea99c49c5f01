/*
 * Converts UUIDs between text and bytes. parse_uuid strips a permitted wrapper, picks the plain or
 * hyphenated form by length alone, then fills the bytes in one pass over the digits; uuid_text
 * writes the hyphenated form back.
 */
#include "util/uuid_text.h"

#include <fmt/format.h>

#include <algorithm>

#include "util/hex.h"

namespace qel::util {
namespace {

// Only the text's side is lowered, and only for ASCII letters, so "URN:UUID:" matches whatever the
// locale.
bool starts_with_urn(std::string_view text) {
  constexpr std::string_view kUrn = "urn:uuid:";
  return text.size() >= kUrn.size() && std::equal(kUrn.begin(), kUrn.end(), text.begin(), [](char a, char b) {
           return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
         });
}

}  // namespace

Result<boost::uuids::uuid, std::string> parse_uuid(std::string_view text, UuidForms forms) {
  std::string_view digits = text;
  if (forms == UuidForms::Wrapped) {
    // Only the hyphenated form is wrapped: "{" + 32 digits + "}" is refused
    // by its length.
    if (text.size() == 45 && starts_with_urn(text)) {
      // 45 is the 9-character prefix plus 36. A wrapper that does not fit exactly stays in place
      // and fails the length check below.
      digits = text.substr(9);
    } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
      digits = text.substr(1, 36);
    }
  }
  const bool hyphenated = digits.size() == 36;
  if (!hyphenated && digits.size() != 32) {
    return Err{fmt::format("invalid length: expected length 32 for simple format, found {}", text.size())};
  }
  boost::uuids::uuid id{};
  size_t nibble = 0;
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (hyphenated && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (c != '-') return Err{fmt::format("invalid group length in group {}: expected hyphen at {}", nibble / 8, i)};
      continue;
    }
    const int v = hex_digit(c);
    if (v < 0) {
      // The position counts from 1 in the whole text, wrapper included: a bad first digit after
      // "{" is reported at 2.
      return Err{fmt::format("invalid character: expected an optional prefix of `urn:uuid:` followed by "
                             "[0-9a-fA-F-], found `{}` at {}",
                             c, static_cast<size_t>(digits.data() - text.data()) + i + 1)};
    }
    // The high half comes first: "a7" stores 0xa0, then ors in 7 to give 0xa7.
    auto& byte = id.data[nibble / 2];
    byte = static_cast<std::uint8_t>(nibble % 2 == 0 ? v << 4 : byte | v);
    ++nibble;
  }
  return id;
}

std::string uuid_text(const boost::uuids::uuid& id) {
  std::string out;
  out.reserve(36);
  const std::span<const std::uint8_t> bytes(id.data, sizeof id.data);
  append_hex(out, bytes.subspan(0, 4));
  // Byte offsets where a new group starts, giving 8-4-4-4-12 digits; the last group takes the
  // remaining six bytes.
  for (size_t start : {4u, 6u, 8u, 10u}) {
    out += '-';
    append_hex(out, bytes.subspan(start, start == 10 ? 6 : 2));
  }
  return out;
}

}  // namespace qel::util
