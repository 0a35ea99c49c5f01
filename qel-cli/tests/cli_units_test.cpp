// Pieces of the command line that need no process: the log filter choice,
// the database URL chosen, extracted file names and the error line's quoting.
#include <gtest/gtest.h>

#include "database.h"
#include "logging.h"
#include "migrate_command.h"
#include "util/debug_string.h"

namespace qel::cli {
namespace {

TEST(LogFilterTest, UnusableValuesFallBackToInfo) {
  // "info,x=verbose" opens with a usable directive, yet the bad second part discards the whole
  // value: no target survives. An unset value gives the same result as a malformed one.
  for (std::optional<std::string> value : {std::optional<std::string>(), std::optional<std::string>("no=such=level"),
                                           std::optional<std::string>(""),
                                           std::optional<std::string>("info,x=verbose")}) {
    auto f = choose_filter(value);
    EXPECT_EQ(f.default_level, spdlog::level::info) << value.value_or("<unset>");
    EXPECT_TRUE(f.targets.empty());
  }
}

TEST(LogFilterTest, DirectivesAreTheWholeFilter) {
  auto warn = choose_filter("warn");
  EXPECT_EQ(warn.level_for("qel_model::migrations"), spdlog::level::warn);
  // The most specific matching target decides: "qel_model::db" takes debug from qel_model, while
  // "qel_model::migrations" takes trace from its own entry. "qel" matches neither and gets the
  // bare error level.
  auto mixed = choose_filter("error,qel_model=debug,qel_model::migrations=trace");
  EXPECT_EQ(mixed.level_for("qel"), spdlog::level::err);
  EXPECT_EQ(mixed.level_for("qel_model::db"), spdlog::level::debug);
  EXPECT_EQ(mixed.level_for("qel_model::migrations"), spdlog::level::trace);
  EXPECT_EQ(mixed.level_for("qel_modelx"), spdlog::level::err);  // prefixes match whole path segments only
  // With no bare level in the text, a target that matches nothing is off rather than at info.
  auto only_target = choose_filter("qel_model::migrations=debug");
  EXPECT_EQ(only_target.level_for("qel_model::migrations"), spdlog::level::debug);
  EXPECT_EQ(only_target.level_for("qel"), spdlog::level::off);
}

TEST(DatabaseUrlTest, BlankValuesCountAsNotGiven) {
  using Url = std::optional<std::string>;
  const Url none;
  struct Case {
    Url option, environment, chosen;
  } cases[] = {
      {"postgresql://a@/x", "postgresql://b@/y", "postgresql://a@/x"},
      {none, "postgresql://b@/y", "postgresql://b@/y"},
      {"", "postgresql://b@/y", "postgresql://b@/y"},
      {" \t\n", "postgresql://b@/y", "postgresql://b@/y"},
      {"postgresql://", "postgresql://b@/y", "postgresql://b@/y"},
      {" postgres:// ", none, none},
      {"", "", none},
      {"  ", " ", none},
      {none, "postgresql://", none},
      {none, none, none},
      {"dbname=x", none, "dbname=x"},
      {"postgresql:///x", none, "postgresql:///x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(choose_database_url(c.option, c.environment), c.chosen)
        << c.option.value_or("<unset>") << " / " << c.environment.value_or("<unset>");
  }
  // The error's debug text holds the message in quotes, hence the escaped quotes at both ends of
  // the expected string.
  for (const Url& url : {none, Url(""), Url("   "), Url("postgresql://")}) {
    auto required = require_database_url(url);
    ASSERT_FALSE(required.ok());
    EXPECT_EQ(required.error().debug,
              "\"DATABASE_URL is required for this command. Set --database-url or DATABASE_URL env var.\"");
  }
}

TEST(MigrationFileNameTest, NoCharacterLeavesTheDirectory) {
  // Spaces and both kinds of slash become underscores while dots stay, so "../../etc/passwd" ends
  // up as one name with no separator left in it.
  EXPECT_EQ(migration_file_name("Canonical schema with UI indexes"), "Canonical_schema_with_UI_indexes");
  EXPECT_EQ(migration_file_name("Shard a/b/c by x"), "Shard_a_b_c_by_x");
  EXPECT_EQ(migration_file_name("../../etc/passwd"), ".._.._etc_passwd");
  EXPECT_EQ(migration_file_name("back\\slash"), "back_slash");
}

TEST(DebugQuoteTest, EscapesLikeTheDiagnosticForm) {
  EXPECT_EQ(debug_quote("DATABASE_URL is required"), "\"DATABASE_URL is required\"");
  EXPECT_EQ(debug_quote("a\"b\\c\nd\re\tf"), R"("a\"b\\c\nd\re\tf")");
  // The explicit length of 5 keeps the text past the embedded NUL; built from the plain literal,
  // the string would end after "nul".
  EXPECT_EQ(debug_quote(std::string("nul\0x", 5)), R"("nul\0x")");
  EXPECT_EQ(debug_quote("bell\x07"), R"("bell\u{7}")");
  EXPECT_EQ(debug_quote("caf\xC3\xA9 \xE2\x80\x94"), "\"caf\xC3\xA9 \xE2\x80\x94\"");
  // The zero-width space and the byte order mark are valid UTF-8 but invisible, so they are
  // written as code points, unlike the accented letter and dash above, which pass through.
  EXPECT_EQ(debug_quote("zero\xE2\x80\x8Bwidth\xEF\xBB\xBF"), R"("zero\u{200b}width\u{feff}")");
}

// Byte sequences that look like UTF-8 but are not: each must come out escaped,
// never passed through, so the quoted text is itself valid UTF-8.
TEST(DebugQuoteTest, EscapesWhatOnlyLooksLikeUtf8) {
  // Malformed bytes are escaped one at a time as two hex digits, not in the braced code point
  // form, because they encode no valid character.
  const std::pair<std::string, std::string> cases[] = {
      {"\xC0\x80", R"("\xc0\x80")"},                  // overlong NUL
      {"\xE0\x80\xAF", R"("\xe0\x80\xaf")"},          // overlong '/'
      {"\xF0\x80\x80\xAF", R"("\xf0\x80\x80\xaf")"},  // overlong '/', four bytes
      {"\xED\xA0\x80", R"("\xed\xa0\x80")"},          // high surrogate
      {"\xED\xBF\xBF", R"("\xed\xbf\xbf")"},          // low surrogate
      {"\xF4\x90\x80\x80", R"("\xf4\x90\x80\x80")"},  // past U+10FFFF
      {"\xE2\x82", R"("\xe2\x82")"},                  // cut short
  };
  for (const auto& [input, quoted] : cases) EXPECT_EQ(debug_quote(input), quoted) << quoted;
  // The edges that are valid stay as they are.
  EXPECT_EQ(debug_quote("\xED\x9F\xBF\xF4\x8F\xBF\xBF"), "\"\xED\x9F\xBF\xF4\x8F\xBF\xBF\"");
}

}  // namespace
}  // namespace qel::cli
