// The queue-storage handle: configuration checks, schema naming, stripes,
// the routing lookup, and the payload column's readers and writer.
#include <gtest/gtest.h>

#include "queue_storage/internal/queue_storage.h"
#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::json;

// The default arguments are the shape required of the qel schema, so a case spells out only what
// it changes. The initializer is positional and depends on the field order of QueueStorageConfig.
QueueStorageConfig config(std::string schema, std::uint32_t queue = 16, std::uint32_t lease = 8,
                          std::uint32_t claim = 8, std::uint32_t stripes = 1, bool receipts = true) {
  return QueueStorageConfig{std::move(schema), queue, lease, claim, stripes, receipts};
}

TEST(QueueStorageHandle, ConfigurationChecksInOrder) {
  // Every expected text is compared in full, so changing a message means changing it here too.
  const std::string default_shape =
      "the default `qel` queue-storage schema must use the default slot counts and lease_claim_receipts=true";
  struct Case {
    QueueStorageConfig config;
    std::string error;  // empty: accepted
  };
  // Some cases break two rules to fix the order of the checks: 3 queue slots with 1 lease slot
  // reports the queue slots. The qel schema may have 4 stripes, since its fixed shape covers slot
  // counts and receipts but not stripes. The reserved word user is accepted because the schema
  // name is quoted in SQL, while upper case, a leading digit, punctuation and non-ASCII letters
  // are refused.
  const std::vector<Case> cases = {
      {config("qel"), ""},
      {config("qel", 16, 8, 8, 4), ""},
      {config("qel_exp", 32), ""},
      {config("_a1_b2"), ""},
      {config("user"), ""},
      {config("qel", 32), default_shape},
      {config("qel", 16, 8, 8, 1, false), default_shape},
      {config("qel_exp", 3, 1), "queue storage requires at least 4 queue slots"},
      {config("qel_exp", 4, 1), "queue storage requires at least 2 lease slots"},
      {config("qel_exp", 4, 2, 1), "queue storage requires at least 2 claim slots"},
      {config("qel_exp", 16, 8, 8, 0), "queue storage requires at least 1 queue stripe"},
      {config("Qel"), "invalid SQL identifier: Qel"},
      {config("9abc"), "invalid SQL identifier: 9abc"},
      {config("qel-exp"), "invalid SQL identifier: qel-exp"},
      {config("qel.exp"), "invalid SQL identifier: qel.exp"},
      {config(""), "invalid SQL identifier: "},
      {config("qel\"; DROP SCHEMA qel; --"), "invalid SQL identifier: qel\"; DROP SCHEMA qel; --"},
      {config("q\xC3\xA9l"), "invalid SQL identifier: q\xC3\xA9l"},
  };
  for (const auto& c : cases) {
    auto h = QueueStorage::create(c.config);
    if (c.error.empty()) {
      EXPECT_TRUE(h.ok()) << c.config.schema << ": " << h.error().debug();
      if (h.ok()) {
        EXPECT_EQ(h->config().schema, c.config.schema);
      }
    } else {
      ASSERT_FALSE(h.ok()) << c.config.schema;
      ASSERT_NE(h.error().as<ModelError::Validation>(), nullptr) << h.error().debug();
      // The variant holds the bare text; the prefix "validation error: " is added by message(), as
      // the check after the loop shows.
      EXPECT_EQ(h.error().as<ModelError::Validation>()->text, c.error);
    }
  }
  // The default-shape rule comes before the identifier rule.
  auto qel32 = QueueStorage::create(config("qel", 32));
  EXPECT_EQ(qel32.error().message(), "validation error: " + default_shape);
}

TEST(QueueStorageHandle, ForSchemaUsesTheDefaultCounts) {
  auto h = QueueStorage::for_schema("qel_exp");
  ASSERT_TRUE(h.ok());
  EXPECT_EQ(h->config().queue_slot_count, 16u);
  EXPECT_EQ(h->config().lease_slot_count, 8u);
  EXPECT_EQ(h->config().claim_slot_count, 8u);
  EXPECT_EQ(h->config().queue_stripe_count, 1u);
  EXPECT_TRUE(h->config().lease_claim_receipts);
  EXPECT_TRUE(QueueStorage::for_schema("qel").ok());
  // The shortcut has to apply the same identifier rule as create, so an upper-case letter fails
  // here too.
  EXPECT_FALSE(QueueStorage::for_schema("Bad").ok());
}

TEST(QueueStorageHandle, QualifiedNamesQuoteTheSchema) {
  EXPECT_EQ(QueueStorage::for_schema("qel_exp")->qualified("leases"), "\"qel_exp\".leases");
  // Without the quotes, user would be read as the SQL keyword. The table name is appended
  // unquoted, so it has to be a plain lower-case identifier.
  EXPECT_EQ(QueueStorage::for_schema("user")->qualified("attempt_state"), "\"user\".attempt_state");
}

TEST(QueueStorageHandle, StripeNamesAndLogicalQueues) {
  auto four = *QueueStorage::create(config("qel", 16, 8, 8, 4));
  auto one = *QueueStorage::for_schema("qel");
  using Names = std::vector<std::string>;
  // A name that already ends in a stripe number stands for that one stripe and is not split again.
  // In mail#x the suffix is no number, so the whole name counts as a logical queue and gets four
  // stripes.
  EXPECT_EQ(four.stripe_names("mail"), (Names{"mail#0", "mail#1", "mail#2", "mail#3"}));
  EXPECT_EQ(four.stripe_names("mail#2"), (Names{"mail#2"}));
  EXPECT_EQ(four.stripe_names("mail#x"), (Names{"mail#x#0", "mail#x#1", "mail#x#2", "mail#x#3"}));
  // With one stripe no suffix is added, so the stored queue name equals the logical one.
  EXPECT_EQ(one.stripe_names("mail"), (Names{"mail"}));

  // The split is at the last #, and one suffix is removed at most, so a#1#2 becomes a#1. The
  // suffix must be digits, with one optional plus sign, that fit an unsigned 64-bit integer:
  // 18446744073709551615 is the largest, and one more leaves the name whole. The number is not
  // compared with the stripe count.
  const std::vector<std::pair<std::string, std::string>> logical = {
      {"mail#3", "mail"},
      {"mail#+3", "mail"},
      {"a#1#2", "a#1"},
      {"mail#18446744073709551615", "mail"},
      {"mail#18446744073709551616", "mail#18446744073709551616"},
      {"mail", "mail"},
      {"mail#", "mail#"},
      {"mail#+", "mail#+"},
      {"mail#++3", "mail#++3"},
      {"mail#-1", "mail#-1"},
      {"mail#x", "mail#x"},
      {"mail#3 ", "mail#3 "},
  };
  for (const auto& [name, queue] : logical) EXPECT_EQ(four.logical_queue(name), queue) << name;
  // Without striping, #3 is an ordinary part of the queue name and has to stay.
  EXPECT_EQ(one.logical_queue("mail#3"), "mail#3");
}

TEST(QueueStorageHandle, QueueChannelsFollowStripesAndTheNameLimit) {
  auto four = *QueueStorage::create(config("qel", 16, 8, 8, 4));
  auto one = *QueueStorage::for_schema("qel");
  EXPECT_EQ(four.queue_channel("mail#2"), "qel:mail");
  EXPECT_EQ(one.queue_channel("mail#2"), "qel:mail#2");
  // 59 bytes of queue fill the 63 of a channel; a two-byte character that
  // would straddle the limit is dropped whole.
  const std::string long_ascii(70, 'q');
  // The prefix qel: takes 4 of the 63 bytes and leaves 59 for the queue.
  EXPECT_EQ(one.queue_channel(long_ascii), "qel:" + std::string(59, 'q'));
  const std::string accents = std::string(58, 'a') + "\xC3\xA9\xC3\xA9";
  // After 58 letters one byte is left, but the next character needs two. Cutting between them
  // would leave invalid UTF-8, so the channel ends at 62 bytes.
  EXPECT_EQ(one.queue_channel(accents), "qel:" + std::string(58, 'a'));
}

TEST(QueueStorageHandle, ClaimClosedPredicateNamesEveryKindOfEvidence) {
  // The argument is the alias under which the surrounding query knows the claim row, so it has to
  // appear in front of each claim column.
  const std::string p = QueueStorage::for_schema("qel_exp")->claim_closed_predicate("claims");
  // A claim counts as closed through its own closed_at, a closure row, a batch range containing
  // its receipt, or a row for the job in the done, deferred or dlq table. Looking for fragments
  // leaves the rest of the SQL free to change.
  for (const char* part : {"claims.closed_at IS NOT NULL", "\"qel_exp\".lease_claim_closures AS closures",
                           "closure_batches.receipt_ranges @> claims.receipt_id", "\"qel_exp\".done_entries AS done",
                           "\"qel_exp\".deferred_jobs AS deferred", "\"qel_exp\".dlq_entries AS dlq"}) {
    EXPECT_NE(p.find(part), std::string::npos) << part;
  }
}

class QueueStorageRouting : public test_support::QueueStorageTest {};

TEST_F(QueueStorageRouting, ActiveSchemaReadsTheBackendRow) {
  auto none = active_schema(*conn);
  ASSERT_TRUE(none.ok()) << none.error().debug();
  // No backend row is a valid answer: success with an empty optional, kept apart from a failed
  // lookup.
  EXPECT_FALSE(none->has_value());
  exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel_exp')");
  auto some = active_schema(*conn);
  ASSERT_TRUE(some.ok()) << some.error().debug();
  EXPECT_EQ(some->value_or(""), "qel_exp");
}

TEST_F(QueueStorageRouting, ActiveSchemaWithoutTheTableIsADatabaseError) {
  // The lookup must not take a missing table for a missing row, because the caller would then see
  // "no active schema" where the database is not set up.
  exec("DROP TABLE qel.runtime_storage_backends CASCADE");
  auto r = active_schema(*conn);
  ASSERT_FALSE(r.ok());
  EXPECT_NE(r.error().database_error(), nullptr);
}

// ---- payload column ----

TEST(QueueStoragePayload, StrictAndLenientReaders) {
  struct Case {
    const char* column;
    const char* strict;   // to_json of the strict result, or "error:" and the variant
    const char* lenient;  // "ok" or "error:" and the variant
  };
  // Both readers drop unknown keys and refuse wrong types in tags and errors, as well as repeated
  // keys. They differ in two places: a JSON null is an empty payload to the strict reader and an
  // error to the lenient one, and metadata that is no object is refused by the strict reader
  // alone. An array is read by position as metadata, tags, errors, progress, so a fifth element is
  // an error.
  const std::vector<Case> cases = {
      {"null", "{}", "error:Serialization"},
      {"{}", "{}", "ok"},
      {R"({"progress":null})", "{}", "ok"},
      {R"({"metadata":{"a":1},"tags":["x","y"],"errors":[{"e":1},2],"progress":{"pct":5},"other":[1]})",
       R"({"metadata":{"a":1},"tags":["x","y"],"errors":[{"e":1},2],"progress":{"pct":5}})", "ok"},
      {R"({"metadata":{}})", "{}", "ok"},
      {R"([{"a":1},["t"]])", R"({"metadata":{"a":1},"tags":["t"]})", "ok"},
      {R"([{},[],[],7,8])", "error:Serialization", "error:Serialization"},
      {R"({"metadata":5})", "error:Validation", "ok"},
      {R"({"metadata":null})", "error:Validation", "ok"},
      {R"({"tags":null})", "error:Serialization", "error:Serialization"},
      {R"({"tags":"x"})", "error:Serialization", "error:Serialization"},
      {R"({"tags":[1]})", "error:Serialization", "error:Serialization"},
      {R"({"errors":{}})", "error:Serialization", "error:Serialization"},
      {R"({"tags":["a"],"tags":["b"]})", "error:Serialization", "error:Serialization"},
      {"5", "error:Serialization", "error:Serialization"},
      {R"("text")", "error:Serialization", "error:Serialization"},
  };
  // Reduces an error to its variant for the table. Any other variant falls through to its debug
  // text, which matches no expectation and so names itself in the failure.
  auto variant = [](const ModelError& e) {
    if (e.as<ModelError::Serialization>()) return std::string("error:Serialization");
    if (e.as<ModelError::Validation>()) return std::string("error:Validation");
    return "error:" + e.debug();
  };
  for (const auto& c : cases) {
    auto strict = QueueStoragePayload::from_json(json(c.column));
    // The strict result is compared after writing it out again. The writer omits empty fields,
    // which is why {"metadata":{}} comes back as {}.
    EXPECT_EQ(strict.ok() ? strict->to_json().text() : variant(strict.error()), c.strict) << c.column;
    auto lenient = RuntimePayload::from_json(json(c.column));
    EXPECT_EQ(lenient.ok() ? std::string("ok") : variant(lenient.error()), c.lenient) << c.column;
  }
  // The texts are pinned word for word, including the struct name each one mentions, which is not
  // the name of the class that was called.
  EXPECT_EQ(QueueStoragePayload::from_json(json("5")).error().message(),
            "serialization error: invalid type: number `5`, expected struct RuntimePayload");
  EXPECT_EQ(RuntimePayload::from_json(json("null")).error().message(),
            "serialization error: invalid type: null, expected struct QueueStoragePayload");
  EXPECT_EQ(QueueStoragePayload::from_json(json(R"({"metadata":5})")).error().message(),
            "validation error: queue storage payload metadata must be a JSON object");
  // The lenient reader keeps the odd value as it is and does not replace it with an empty object.
  EXPECT_EQ(RuntimePayload::from_json(json(R"({"metadata":5})"))->metadata.text(), "5");
  EXPECT_TRUE(RuntimePayload::from_json(json(R"({"errors":[]})"))->errors.empty());
}

TEST(QueueStoragePayload, RoundTripKeepsNumbersAndStringsExact) {
  // 1e400 is past the range of a double, and the other two numbers have more digits than one can
  // hold, so parsing them as numbers at any point would change them.
  const char* text =
      R"({"metadata":{"big":123456789012345678901234567890,"f":0.1000000000000000055511151231257827,"s":"\u00e9\"x"},)"
      R"("tags":["a\\b","\u2603"],"errors":[{"at":"2024-01-01T00:00:00Z","n":1e400}],"progress":[1,2]})";
  auto decoded = QueueStoragePayload::from_json(json(text));
  ASSERT_TRUE(decoded.ok()) << decoded.error().debug();
  auto again = QueueStoragePayload::from_json(decoded->to_json());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *decoded);
  EXPECT_EQ(decoded->tags, (std::vector<std::string>{"a\\b", "\xE2\x98\x83"}));
  EXPECT_EQ(decoded->metadata.text(),
            R"({"big":123456789012345678901234567890,"f":0.1000000000000000055511151231257827,"s":"\u00e9\"x"})");
}

TEST(QueueStoragePayload, WriterTextIsTheJsonWritersTextAndParsesBackUnchanged) {
  // Tags that the writer quotes as they are and tags that need escaping or
  // replacement: quote, backslash, control characters, DEL, non-ASCII and
  // bytes that are not UTF-8.
  const std::vector<std::string> tags = {"plain tag", "q\"uote", "back\\slash", "tab\there", std::string("nul\0x", 5),
                                         "del\x7f",   "caf\xC3\xA9", "bad\xFF", "\x01", ""};
  for (const auto& tag : tags) {
    RuntimePayload payload;
    // The spaces between tokens must go, while the one inside "a b" and the trailing zero of 2.50
    // must stay.
    payload.metadata = json(R"({"m": [1, 2.50], "s": "a b"})");
    // The second tag shows that the list goes on correctly after a first tag that needed escaping.
    payload.tags = {tag, "next"};
    payload.errors = {json("1e400"), json(R"({"e": "x y"})")};
    payload.progress = json("5");
    const std::string text = payload.to_json().text();
    // The JSON library's own output for the tags is the reference, so whatever the writer does
    // itself for simple tags has to give the same bytes.
    EXPECT_EQ(text, R"({"metadata":{"m":[1,2.50],"s":"a b"},"tags":)" + dump_compact(Json::array({tag, "next"})) +
                        R"(,"errors":[1e400,{"e":"x y"}],"progress":5})")
        << tag;
    auto parsed = RawJson::parse(text);
    ASSERT_TRUE(parsed.ok()) << text;
    // Parsing must leave the text as it is, which means that the writer's output is already in the
    // compact form RawJson stores.
    EXPECT_EQ(parsed->text(), text);
    auto decoded = QueueStoragePayload::from_json(*parsed);
    ASSERT_TRUE(decoded.ok()) << text;
    // The check is on the text and not on the tag: a byte that is not UTF-8 was replaced while
    // writing, so the decoded tag can differ from the original, but writing it again changes
    // nothing more.
    EXPECT_EQ(decoded->to_json().text(), text);
  }
}

TEST(QueueStoragePayload, JsonbOutputReadsAsTheFullCheckReadsIt) {
  // Texts as the server prints jsonb, and texts it could only print where
  // the database does not check its encoding: the full check's verdict and
  // compact text are the answer for each.
  const std::vector<std::string> texts = {
      R"({"a": 1, "b": [1, 2.50, -0, 1e-7, 123456789012345678901234567890], "c": {"d": null}})",
      R"(["x, y: z", "a\"b\\c", "\u0001\n\t", "", true, false, null])",
      R"({"": {}, " k ": [[], {}], "esc\"aped": "\\"})",
      "\"caf\xC3\xA9 \xE2\x98\x83 \xF0\x9F\x98\x80 \xF4\x8F\xBF\xBF \xEF\xBF\xBF\"",
      "\"bad \xFF\"",                  // not UTF-8
      "\"overlong \xC0\x80\"",        // overlong NUL
      "\"overlong \xE0\x80\xAF\"",   // overlong '/'
      "\"surrogate \xED\xA0\x80\"",  // U+D800
      "\"past the end \xF4\x90\x80\x80\"",
      "\"cut short \xE2\x98\"",
      "\"lone \x80 continuation\"",
      "\"raw\ttab\"",
      "\"unclosed",
      "\"ends in a backslash\\",
      "5",
      "-12.50",
      " [1 , 2] ",
  };
  for (const auto& text : texts) {
    const auto full = RawJson::parse(text);
    const auto quick = raw_json::from_jsonb_output(text);
    // Accepting too much and refusing too much are both failures. For refused texts the error must
    // be the same as well, so a caller cannot tell which reader ran.
    ASSERT_EQ(quick.ok(), full.ok()) << text;
    if (full.ok()) {
      EXPECT_EQ(quick->text(), full->text()) << text;
    } else {
      EXPECT_EQ(quick.error(), full.error()) << text;
    }
  }
}

TEST(QueueStoragePayload, ReencodeReplacesOnlyProgress) {
  const RawJson stored = json(R"({"metadata":{"m":1},"tags":["t"],"errors":[1],"progress":{"pct":10}})");
  // No new progress means keep the stored one; it does not clear it.
  auto kept = QueueStorage::reencode_payload(stored, std::nullopt);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ(kept->text(), R"({"metadata":{"m":1},"tags":["t"],"errors":[1],"progress":{"pct":10}})");
  auto replaced = QueueStorage::reencode_payload(stored, json(R"({"pct":50})"));
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(replaced->text(), R"({"metadata":{"m":1},"tags":["t"],"errors":[1],"progress":{"pct":50}})");
  // The payload goes through the strict reader even when nothing is replaced, so metadata that is
  // an array is an error and is not copied along.
  EXPECT_FALSE(QueueStorage::reencode_payload(json(R"({"metadata":[]})"), std::nullopt).ok());
}

TEST(QueueStoragePayload, JsonEqualityAsJsonbSeesIt) {
  // Object keys compare in any order and the last of repeated keys counts, while array order
  // matters. Numbers compare by decimal value at full precision: 100 equals 1e2, but 0.1 differs
  // from 0.1000000000000000000001, which a double would round to the same value.
  const std::vector<std::tuple<const char*, const char*, bool>> cases = {
      {R"({"a":1,"b":[1,2]})", R"({"b":[1,2],"a":1})", true},
      {R"({"a":1})", R"({"a":1,"b":null})", false},
      {R"({"a":1,"a":2})", R"({"a":2})", true},
      {"[1,2]", "[2,1]", false},
      {"1", "1.0", true},
      {"100", "1e2", true},
      {"0.5", "5E-1", true},
      {"-0", "0", true},
      {"0.1", "0.1000000000000000000001", false},
      {"123456789012345678901234567890", "123456789012345678901234567891", false},
      {R"("\u00e9")", "\"\xC3\xA9\"", true},
      {R"("a")", R"("b")", false},
      {"true", "false", false},
      {"null", "{}", false},
      {"{}", "[]", false},
  };
  for (const auto& [a, b, equal] : cases) {
    EXPECT_EQ(raw_json::equal(json(a), json(b)), equal) << a << " vs " << b;
    // The swapped call catches a comparison that walks the keys of one side only, as with the
    // extra b in the second case.
    EXPECT_EQ(raw_json::equal(json(b), json(a)), equal) << b << " vs " << a;
  }
}

}  // namespace
}  // namespace qel::queue_storage
