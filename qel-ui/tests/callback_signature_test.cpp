/*
 * Checks the rules a callback has to pass: its signature, the mounted path prefix, the form of its
 * id and the heartbeat timeout it may send. The signature tests come in two steps. The first holds
 * signature_matches to the external b3sum tool and to one fixed digest, and the second takes that
 * digest as its good value and drives verify_callback_signature through its answers. The other
 * tests are tables of inputs with the expected results. b3sum must be on the PATH, and popen ties
 * the file to POSIX.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>
#include <string>

#include "callback_router.h"
#include "callback_key.h"
#include "handlers/callbacks.h"
#include "util/uuid_text.h"

namespace qel::ui {
namespace {

CallbackKey test_key() { return callback_test_key(); }

// The keyed hash as the b3sum tool computes it, the reference the check is
// held to.
std::string b3sum_keyed(const CallbackKey& key, const std::string& message) {
  // With --keyed, b3sum reads its 32-byte key from standard input, so the message has to reach it
  // as a file.
  const auto dir = std::filesystem::temp_directory_path();
  // The process id keeps test processes that run side by side off each other's files; the hash
  // does the same for different messages.
  const auto stem = "qel-sig-" + std::to_string(::getpid()) + "-" + std::to_string(std::hash<std::string>{}(message));
  const auto key_path = dir / (stem + ".key"), msg_path = dir / (stem + ".msg");
  // Both streams are temporaries, destroyed at the end of their statements. The files are
  // therefore flushed and closed before the tool opens them.
  std::ofstream(key_path, std::ios::binary).write(reinterpret_cast<const char*>(key.data()), key.size());
  std::ofstream(msg_path, std::ios::binary) << message;
  const std::string cmd = "b3sum --keyed --no-names '" + msg_path.string() + "' < '" + key_path.string() + "'";
  std::string out;
  // If the tool cannot be run, out stays empty, and callers must check the length before they rely
  // on it.
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  // pclose has waited for the tool to exit, so neither file is in use any more.
  std::filesystem::remove(key_path);
  std::filesystem::remove(msg_path);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

std::string upper(std::string s) {
  // toupper is undefined for negative values, which a plain char can hold; hence the cast to
  // unsigned char first.
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

TEST(CallbackSignatureTest, MatchesTheKeyedHashOfTheIdTextAsB3sumComputesIt) {
  const auto key = test_key();
  // A fixed vector, so a missing tool cannot make the test vacuous.
  EXPECT_TRUE(signature_matches(key, "3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                "5ac36a3e345de6127142fdd3577ef2655b8d1c656b5b4e1a2ba698c78b3c9b39"));
  // The empty text and "not-a-uuid" show that the message is hashed as it stands, without being
  // parsed as an id.
  for (const std::string message : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                                    "", "not-a-uuid", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}"}) {
    SCOPED_TRACE(message);
    const auto reference = b3sum_keyed(key, message);
    // 32 bytes of hash make 64 hex digits. An empty reference from a failed tool run stops the
    // test here.
    ASSERT_EQ(reference.size(), 64u);
    EXPECT_TRUE(signature_matches(key, message, reference));
    EXPECT_TRUE(signature_matches(key, message, upper(reference)));
  }
  // The upper-case form of an id is another message.
  EXPECT_FALSE(signature_matches(key, "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                                 "5ac36a3e345de6127142fdd3577ef2655b8d1c656b5b4e1a2ba698c78b3c9b39"));
}

TEST(CallbackSignatureTest, VerificationAnswersEachRefusalWithItsText) {
  const std::string id = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  const std::string good = "5ac36a3e345de6127142fdd3577ef2655b8d1c656b5b4e1a2ba698c78b3c9b39";
  std::string mixed = good;
  // Raises every second character, so "5ac36a3e" becomes "5aC36a3e": both cases within one
  // signature.
  for (size_t i = 0; i < mixed.size(); i += 2) mixed[i] = static_cast<char>(std::toupper(mixed[i]));
  std::string with_g = good;
  // Swaps one digit and keeps the length at 64, so the refusal can come only from the character.
  with_g[10] = 'g';
  AppState keyed;
  keyed.callback_secret = test_key();
  // Holds neither a key nor leave for unsigned callbacks, so even the good signature must be
  // refused.
  AppState keyless;
  AppState unsigned_ok;
  unsigned_ok.allow_unsigned_callbacks = true;

  struct Case {
    const char* name;
    const AppState* state;
    HeaderList headers;
    std::string expected;  // empty: accepted
  };
  // The byte case cuts two digits and adds two bytes, which leaves the length at 64 and the bytes
  // as the one fault. A missing header is reported as missing even without a key, and unsigned
  // mode accepts whatever the header holds.
  const std::vector<Case> cases{
      {"lower case", &keyed, {{"x-qel-signature", good}}, ""},
      {"upper case", &keyed, {{"x-qel-signature", upper(good)}}, ""},
      {"mixed case", &keyed, {{"x-qel-signature", mixed}}, ""},
      {"header name in any case", &keyed, {{"X-QEL-Signature", good}}, ""},
      {"missing", &keyed, {}, "missing X-Qel-Signature header"},
      {"63 digits", &keyed, {{"x-qel-signature", good.substr(1)}}, "invalid callback signature"},
      {"65 digits", &keyed, {{"x-qel-signature", good + "0"}}, "invalid callback signature"},
      {"empty", &keyed, {{"x-qel-signature", ""}}, "invalid callback signature"},
      {"a g among the digits", &keyed, {{"x-qel-signature", with_g}}, "invalid callback signature"},
      {"a byte above 126", &keyed, {{"x-qel-signature", good.substr(2) + "\xC3\xA9"}}, "invalid X-Qel-Signature header"},
      {"first of two counts", &keyed, {{"x-qel-signature", with_g}, {"x-qel-signature", good}},
       "invalid callback signature"},
      {"no key, no header", &keyless, {}, "missing X-Qel-Signature header"},
      {"no key, any header", &keyless, {{"x-qel-signature", good}}, "invalid callback signature"},
      {"unsigned mode, no header", &unsigned_ok, {}, ""},
      {"unsigned mode, any header", &unsigned_ok, {{"x-qel-signature", "junk\x01"}}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Request request{"POST", "/x", c.headers, ""};
    auto verdict = verify_callback_signature(request, id, *c.state);
    if (c.expected.empty()) {
      EXPECT_TRUE(verdict.ok());
    } else {
      ASSERT_FALSE(verdict.ok());
      auto response = verdict.error().into_response();
      EXPECT_EQ(response.status, 401u);
      EXPECT_EQ(response.body, "{\"error\":\"" + c.expected + "\"}");
    }
  }
  // A signature over the body instead of the id is refused.
  const std::string body = R"({"payload":1})";
  // This is signed with the right key, so what fails is the choice of message: the check hashes
  // the id and leaves the body out.
  Request over_body{"POST", "/x", {{"x-qel-signature", b3sum_keyed(test_key(), body)}}, body};
  EXPECT_FALSE(verify_callback_signature(over_body, id, keyed).ok());
}

TEST(CallbackPathPrefixTest, Normalises) {
  // Outer white space goes first, Unicode spaces included, then the trailing slashes, and a
  // leading slash is added unless nothing is left. So "api/callbacks///" gives "/api/callbacks"
  // and "/" gives "". Slashes at the front are not merged.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"/api/callbacks", "/api/callbacks"},
      {"api/callbacks", "/api/callbacks"},
      {"/api/callbacks/", "/api/callbacks"},
      {"api/callbacks///", "/api/callbacks"},
      {"  /api/callbacks/ \t", "/api/callbacks"},
      {"\xE3\x80\x80hooks\xC2\xA0", "/hooks"},  // U+3000 and U+00A0
      {"/", ""},
      {"", ""},
      {" \t\n", ""},
      {"//double", "//double"},
      {"/a b/c", "/a b/c"},
      {"hooks/", "/hooks"},
  };
  for (const auto& [input, expected] : cases) EXPECT_EQ(normalize_path_prefix(input), expected) << input;
}

TEST(CallbackIdTest, AcceptsTheStandardFormsAndRefusesOthers) {
  const std::string canonical = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
  for (const std::string text : {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "3F2504E0-4F89-41D3-9A0C-0305E82C3301",
                                 "3f2504e04f8941d39a0c0305e82c3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                                 "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                                 "URN:UUID:3f2504e0-4f89-41d3-9a0c-0305e82c3301"}) {
    // However the id is written, it must come out as the same lower-case hyphenated text.
    auto id = util::parse_uuid(text, util::UuidForms::Wrapped);
    ASSERT_TRUE(id.ok()) << text << ": " << id.error();
    EXPECT_EQ(boost::uuids::to_string(*id), canonical) << text;
  }
  // Braces are accepted around the hyphenated form only, so the last entry fails although its 32
  // digits are good.
  for (const std::string text : {"", "abc", "3f2504e0-4f89-41d3-9a0c-0305e82c330", "3f2504e0-4f89-41d3-9a0c-0305e82c33zz",
                                 "3f2504e0_4f89_41d3_9a0c_0305e82c3301", "{3f2504e04f8941d39a0c0305e82c3301}"}) {
    EXPECT_FALSE(util::parse_uuid(text, util::UuidForms::Wrapped).ok()) << text;
  }
}

TEST(HeartbeatTimeoutTest, RefusesWhatIsNotAFiniteNonNegativeDuration) {
  // -0.0 is in the list because a plain "< 0" test would let it through; the sign itself has to be
  // looked at. 18446744073709551616.0 is 2^64, one more than an unsigned 64-bit integer holds.
  for (double bad : {-1.0, -0.0, std::nan(""), std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(), 18446744073709551616.0, 1e300}) {
    auto r = validate_heartbeat_timeout(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().into_response().status, 400u);
  }
  EXPECT_EQ(validate_heartbeat_timeout(-1.0).error().into_response().body,
            R"({"error":"validation error: timeout_seconds must be a finite, non-negative number"})");
  EXPECT_EQ(*validate_heartbeat_timeout(0.0), 0.0);
  EXPECT_EQ(*validate_heartbeat_timeout(2.5), 2.5);
  EXPECT_EQ(*validate_heartbeat_timeout(3600), 3600.0);
  // EXPECT_DOUBLE_EQ allows four units in the last place, about 1e-15 here. The extra 4e-10 must
  // therefore have been rounded away by the function.
  EXPECT_DOUBLE_EQ(*validate_heartbeat_timeout(1.0000000004), 1.0);
}

}  // namespace
}  // namespace qel::ui
