// Rejected command lines: the error, the nearest command for an unknown
// word, and the usage of the command the parser reached.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "cli.h"
#include "suggest.h"

namespace qel::cli {
namespace {

TEST(SuggestTest, EditDistanceCountsEachEditOnce) {
  struct Case {
    const char* a;
    const char* b;
    size_t distance;
  };
  // A swap counts as one edit only when the two characters are neighbours in both words, so "abc"
  // to "ca" costs 3, not the 2 of deleting b and then swapping.
  const Case cases[] = {
      {"", "", 0},         {"job", "job", 0},    {"jobs", "job", 1},  {"", "dlq", 3},
      {"dql", "dlq", 1},   {"qeue", "queue", 1}, {"sevre", "serve", 1}, {"cron", "crno", 1},
      {"bogus", "job", 4}, {"ab", "ba", 1},      {"abc", "ca", 3},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(edit_distance(c.a, c.b), c.distance) << c.a << " / " << c.b;
    // The reversed call checks symmetry and turns an empty first word into an empty second one.
    EXPECT_EQ(edit_distance(c.b, c.a), c.distance) << c.b << " / " << c.a;
  }
}

TEST(SuggestTest, NearestNameOnlyWhenCloseAndFirstOfEquals) {
  const std::vector<std::string> top{"migrate", "job", "queue", "cron", "storage", "dlq", "batch-ops", "serve",
                                     "callbacks", "help"};
  // "bogus" has five letters and may be two edits off, but "job" is 4 away. "qu" may be only one
  // off, and "queue" needs three insertions. A null expected name means no suggestion.
  const std::pair<const char*, const char*> cases[] = {
      {"jobs", "job"},   {"dql", "dlq"},         {"storag", "storage"}, {"batchops", "batch-ops"},
      {"serv", "serve"}, {"migarte", "migrate"}, {"hepl", "help"},      {"bogus", nullptr},
      {"x", nullptr},    {"qu", nullptr},        {"storeage", "storage"}, {"jbo", "job"},
  };
  for (const auto& [word, expected] : cases) {
    auto nearest = nearest_name(word, top);
    if (expected) {
      EXPECT_EQ(nearest, std::optional<std::string>(expected)) << word;
    } else {
      EXPECT_EQ(nearest, std::nullopt) << word << " -> " << nearest.value_or("");
    }
  }
  // Two names one edit away: the first in the list is named.
  EXPECT_EQ(nearest_name("cat", {"bat", "cap"}), "bat");
  // With no candidates the search leaves its result unset.
  EXPECT_EQ(nearest_name("word", {}), std::nullopt);
}

struct Ran {
  int status;
  std::string out;
  std::string err;
};

// The command line as the parser takes it, its help and refusals captured.
Ran run_line(std::vector<std::string> args) {
  // The program name goes in first, since inserting moves the strings and would leave pointers
  // taken earlier dangling. From here on args must not change: argv points into its strings, which
  // live until the return.
  args.insert(args.begin(), "qel");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  std::ostringstream out, err;
  const int status = run(static_cast<int>(argv.size()), argv.data(), out, err);
  return {status, out.str(), err.str()};
}

TEST(RejectedCommandLineTest, NamesTheErrorThenTheReachedCommandsUsage) {
  struct Case {
    std::vector<std::string> args;
    const char* error;  // the first line
    const char* usage;  // the usage line
    const char* more;   // the closing hint
  };
  // Usage and hint follow the last command recognised: "job lsit" stops at job and shows its
  // usage, while "jobs list" never leaves the top level. In the "--database-url x" case an option
  // and its value are passed over before the unknown word is met. "bogus" has no near name, so the
  // question is left out.
  const Case cases[] = {
      {{"jobs", "list"}, "error: unknown command 'jobs'; did you mean 'job'?", "Usage: qel [OPTIONS] SUBCOMMAND",
       "For more information, try 'qel --help'."},
      {{"bogus"}, "error: unknown command 'bogus'", "Usage: qel [OPTIONS] SUBCOMMAND",
       "For more information, try 'qel --help'."},
      {{"--database-url", "x", "dql", "list"}, "error: unknown command 'dql'; did you mean 'dlq'?",
       "Usage: qel [OPTIONS] SUBCOMMAND", "For more information, try 'qel --help'."},
      {{"job", "lsit"}, "error: unknown command 'lsit'; did you mean 'list'?", "Usage: qel job [OPTIONS] [SUBCOMMAND]",
       "For more information, try 'qel job --help'."},
      {{"dlq", "depht", "--queue", "q"}, "error: unknown command 'depht'; did you mean 'depth'?",
       "Usage: qel dlq [OPTIONS] [SUBCOMMAND]", "For more information, try 'qel dlq --help'."},
      {{"job", "list", "--limit", "many"}, "error: --limit: invalid value 'many': not a whole number in range",
       "Usage: qel job list [OPTIONS]", "For more information, try 'qel job list --help'."},
      {{"job", "list", "--jsn"}, "error: The following argument was not expected: --jsn",
       "Usage: qel job list [OPTIONS]", "For more information, try 'qel job list --help'."},
      {{"job", "dump"}, "error: ID is required", "Usage: qel job dump [OPTIONS] ID",
       "For more information, try 'qel job dump --help'."},
      {{"storage", "finalize", "--check", "--wait"}, "error: --check excludes --wait",
       "Usage: qel storage finalize [OPTIONS]", "For more information, try 'qel storage finalize --help'."},
  };
  for (const auto& c : cases) {
    const auto r = run_line(c.args);
    // The failure label uses at most the first two words. A case must have at least one, as
    // front() is read unchecked.
    const std::string line = c.args.front() + (c.args.size() > 1 ? " " + c.args[1] : "");
    EXPECT_EQ(r.status, 2) << line;
    EXPECT_EQ(r.out, "") << line;
    // The whole of stderr is compared, so an extra line or a missing blank line fails the case.
    EXPECT_EQ(r.err, std::string(c.error) + "\n\n" + c.usage + "\n\n" + c.more + "\n") << line;
  }
}

// Asking help for an unknown word prints the error line alone, without usage or closing hint, and
// still exits with 2. The word may follow the top-level help or a group's own help; "dupm" is then
// matched against the subcommands of job.
TEST(RejectedCommandLineTest, HelpOfAnUnknownCommandNamesTheWordAndTheNearest) {
  const struct {
    std::vector<std::string> args;
    const char* err;
  } cases[] = {
      {{"help", "jb"}, "error: unknown command 'jb'; did you mean 'job'?\n"},
      {{"help", "bogus"}, "error: unknown command 'bogus'\n"},
      {{"help", "job", "lsit"}, "error: unknown command 'lsit'; did you mean 'list'?\n"},
      {{"job", "help", "dupm"}, "error: unknown command 'dupm'; did you mean 'dump'?\n"},
  };
  for (const auto& c : cases) {
    const auto r = run_line(c.args);
    EXPECT_EQ(r.status, 2) << c.err;
    EXPECT_EQ(r.out, "") << c.err;
    EXPECT_EQ(r.err, c.err);
  }
  // The contrast to the cases above: the same help command with a known path exits with 0 and
  // writes to stdout.
  const auto known = run_line({"help", "job", "list"});
  EXPECT_EQ(known.status, 0);
  EXPECT_NE(known.out.find("--json"), std::string::npos) << known.out;
}

TEST(RejectedCommandLineTest, HelpAndGroupsWithoutSubcommandAreUnchanged) {
  const auto help = run_line({"job", "list", "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("--json"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("JSON lines"), std::string::npos) << help.out;
  const auto group = run_line({"job"});
  // A group named without a subcommand is refused with status 2, and its description goes to
  // stderr rather than stdout.
  EXPECT_EQ(group.status, 2);
  EXPECT_NE(group.err.find("Job management"), std::string::npos) << group.err;
}

}  // namespace
}  // namespace qel::cli
