/*
 * These tests pin the hex helpers and the UUID reader and writer with tables of literal inputs.
 * The hex half decodes into a buffer whose size the test sets, checks single characters against an
 * independent definition, and sends encoded bytes back through the decoder. The UUID half reads
 * each text once per accepted set of forms, then either prints the result in its canonical form or
 * compares the refusal's exact wording.
 */
#include <gtest/gtest.h>

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "util/hex.h"
#include "util/uuid_text.h"

namespace qel::util {
namespace {

TEST(HexDigits, DecodeEitherCaseAndRefuseTheRest) {
  struct Case {
    std::string text;
    // Size of the output buffer, which is part of the input: the text must hold exactly two digits
    // per byte. So "000" is refused for one byte instead of being cut to "00".
    size_t bytes;
    std::optional<std::vector<std::uint8_t>> decoded;  // nullopt: refused
  };
  const std::vector<Case> cases{
      {"", 0, std::vector<std::uint8_t>{}},
      {"00ff", 2, std::vector<std::uint8_t>{0x00, 0xff}},
      {"AbCd", 2, std::vector<std::uint8_t>{0xab, 0xcd}},
      {"0123456789", 5, std::vector<std::uint8_t>{0x01, 0x23, 0x45, 0x67, 0x89}},
      {"0g", 1, std::nullopt},
      {"g0", 1, std::nullopt},
      {"0", 1, std::nullopt},      // too short
      {"000", 1, std::nullopt},    // too long
      {"0 ", 1, std::nullopt},
      {"-1", 1, std::nullopt},
      {"0x", 1, std::nullopt},
      {std::string("0\0", 2), 1, std::nullopt},
      {"\xc3\xa9", 1, std::nullopt},
  };
  for (const auto& c : cases) {
    std::vector<std::uint8_t> out(c.bytes);
    const bool ok = decode_hex(c.text, out);
    EXPECT_EQ(ok, c.decoded.has_value()) << c.text;
    // EXPECT_EQ lets the test go on after a mismatch, so both sides are checked before the
    // optional is dereferenced.
    if (ok && c.decoded) {
      EXPECT_EQ(out, *c.decoded) << c.text;
    }
  }
  // The counter is an int because a char could never reach 256 and the loop would not end. Where
  // char is signed, values from 128 up reach hex_digit as negative numbers and must still be
  // refused.
  for (int c = 0; c < 256; ++c) {
    const char ch = static_cast<char>(c);
    const bool digit = (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    EXPECT_EQ(hex_digit(ch) >= 0, digit) << c;
  }
}

TEST(HexDigits, EncodeLowerCaseAndRoundTrip) {
  // Starting with text already in the string shows that append_hex adds to it and leaves the
  // prefix alone.
  std::string out = "\\x";
  const std::array<std::uint8_t, 4> bytes{0x00, 0x9a, 0xff, 0x10};
  append_hex(out, bytes);
  EXPECT_EQ(out, "\\x009aff10");
  std::array<std::uint8_t, 4> back{};
  // Skips the two prefix characters, leaving eight digits for the four bytes of the array.
  ASSERT_TRUE(decode_hex(std::string_view(out).substr(2), back));
  EXPECT_EQ(back, bytes);
}

TEST(UuidText, AcceptsItsFormsAndNamesTheFirstFault) {
  // Every accepted row spells this same UUID, so one expected text shows that upper case, missing
  // hyphens, braces and the URN prefix all vanish on output.
  const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  struct Case {
    std::string text;
    bool plain;    // accepted as UuidForms::Plain
    bool wrapped;  // accepted as UuidForms::Wrapped
    // Positions follow two conventions. A missing hyphen is reported by its index from 0, so 8
    // follows the first eight digits, while a bad character is counted from 1: the last `z` has
    // index 35 - 1 + 1 in the braced text and is reported as 36. Lengths count the whole text,
    // braces and prefix included.
    std::string error;  // the Wrapped error, when refused
  };
  const std::vector<Case> cases{
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", true, true, ""},
      {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", true, true, ""},
      {"3f2504e04f8941d39a0c0305e82c3301", true, true, ""},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c3301}", false, true, ""},
      {"urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, true, ""},
      {"URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301", false, true, ""},
      // Forms other parsers take and these refuse.
      {"{3f2504e04f8941d39a0c0305e82c3301}", false, false,
       "invalid length: expected length 32 for simple format, found 34"},
      {"urn:uuid:3f2504e04f8941d39a0c0305e82c3301", false, false,
       "invalid length: expected length 32 for simple format, found 41"},
      {"3f2504e0-4f8941d3-9a0c-0305e82c33011", false, false,
       "invalid group length in group 1: expected hyphen at 13"},
      {"3f2504e04-f89-41d3-9a0c-0305e82c3301", false, false,
       "invalid group length in group 1: expected hyphen at 8"},
      {"-3f2504e04f8941d39a0c0305e82c3301", false, false,
       "invalid length: expected length 32 for simple format, found 33"},
      {"", false, false, "invalid length: expected length 32 for simple format, found 0"},
      {"abc", false, false, "invalid length: expected length 32 for simple format, found 3"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c330", false, false,
       "invalid length: expected length 32 for simple format, found 35"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c33zz", false, false,
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 35"},
      {"{3f2504e0-4f89-41d3-9a0c-0305e82c33zz}", false, false,
       "invalid character: expected an optional prefix of `urn:uuid:` followed by [0-9a-fA-F-], found `z` at 36"},
      {"3f2504e0_4f89_41d3_9a0c_0305e82c3301", false, false,
       "invalid group length in group 1: expected hyphen at 8"},
      {"3f2504e0-4f89-41d3-9a0c-0305e82c3301 ", false, false,
       "invalid length: expected length 32 for simple format, found 37"},
      {"[3f2504e0-4f89-41d3-9a0c-0305e82c3301]", false, false,
       "invalid length: expected length 32 for simple format, found 38"},
  };
  for (const auto& c : cases) {
    auto plain = parse_uuid(c.text, UuidForms::Plain);
    auto wrapped = parse_uuid(c.text, UuidForms::Wrapped);
    EXPECT_EQ(plain.ok(), c.plain) << c.text;
    ASSERT_EQ(wrapped.ok(), c.wrapped) << c.text;
    if (wrapped.ok()) {
      EXPECT_EQ(uuid_text(*wrapped), canonical) << c.text;
    } else {
      // Only the Wrapped wording is compared; for Plain the table records just whether the text is
      // accepted.
      EXPECT_EQ(wrapped.error(), c.error) << c.text;
    }
    if (plain.ok()) {
      EXPECT_EQ(uuid_text(*plain), canonical) << c.text;
    }
  }
}

}  // namespace
}  // namespace qel::util
