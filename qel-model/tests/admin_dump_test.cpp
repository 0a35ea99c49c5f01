// Job dumps, timelines, attempt dumps and the job view's original priority.
#include <gtest/gtest.h>

#include "admin/descriptors.h"
#include "admin/job_dump.h"
#include "admin_support.h"

namespace qel::admin {
namespace {

// Checks how a job row turns into a timeline, a JobDump, a JobDetail and the dump of a single
// attempt. The plain tests build a JobRow in memory with job(), set the fields under test and call
// the builders directly, without a database. AttemptDumpTest instead stores a job with an error
// history and reads it back through dump_job_run, which takes the current attempt from the job's
// row and earlier ones from its errors. Times are small counts of seconds since 1970, which keeps
// the expected texts easy to work out.
RawJson json(std::string_view text) { return RawJson::parse(text).value(); }
// For example, at(1000) is 1970-01-01T00:16:40Z, so an error stamped 00:16:50 comes ten seconds
// after the job's creation.
Timestamp at(std::int64_t seconds) { return Timestamp(std::chrono::seconds(seconds)); }

// attempted_at, finalized_at and errors stay unset, so a case shows only the entries it asks for.
// Priority 2 is also what the original-priority cases fall back to.
JobRow job(JobState state, std::int16_t attempt) {
  JobRow j;
  j.id = 42;
  j.kind = "k";
  j.queue = "q";
  j.args = json("{}");
  j.metadata = json("{}");
  j.state = state;
  j.attempt = attempt;
  j.priority = 2;
  j.created_at = at(1000);
  j.run_at = at(1000);
  return j;
}

// Flattens an entry to "label|state|detail", with "null" for a missing part and "|error" added for
// errors, as in "Attempt 1 failed|failed|boom|error".
std::vector<std::string> labels(const std::vector<TimelineEntry>& timeline) {
  std::vector<std::string> out;
  for (const auto& e : timeline) {
    out.push_back(e.label + "|" + (e.state ? std::string(job_state::as_str(*e.state)) : "null") + "|" +
                  e.detail.value_or("null") + (e.is_error ? "|error" : ""));
  }
  return out;
}

TEST(JobTimelineTest, EntriesByState) {
  struct Case {
    std::string name;
    JobState state;
    std::int16_t attempt;
    // Seconds for at(); an empty value leaves the job's field unset.
    std::optional<std::int64_t> attempted, finalized;
    std::vector<std::string> expected;
  };
  // Only the current attempt gets a start entry: at attempt 3 without history, nothing is listed
  // for attempts 1 and 2. In "completed at creation" the attempt starts in the same second as the
  // creation, and Created must still come first.
  const std::vector<Case> cases = {
      {"never claimed", JobState::Available, 0, {}, {}, {"Created|null|null"}},
      {"cancelled before it ran", JobState::Cancelled, 0, {}, 1100, {"Created|null|null", "Cancelled|cancelled|null"}},
      {"failed once", JobState::Failed, 1, 1010, 1020,
       {"Created|null|null", "Attempt 1 started|running|null", "Failed after 1 attempt|failed|null"}},
      {"failed thrice", JobState::Failed, 3, 1010, 1020,
       {"Created|null|null", "Attempt 3 started|running|null", "Failed after 3 attempts|failed|null"}},
      {"completed at creation", JobState::Completed, 1, 1000, 1030,
       {"Created|null|null", "Attempt 1 started|running|null", "Completed (attempt 1)|completed|null"}},
      {"waiting", JobState::WaitingExternal, 2, 1010, {},
       {"Created|null|null", "Attempt 2 \xE2\x80\x94 waiting for callback|waiting_external|null"}},
      {"running", JobState::Running, 1, 1010, {}, {"Created|null|null", "Attempt 1 running|running|null"}},
      {"retryable with a final time", JobState::Retryable, 1, 1010, 1020,
       {"Created|null|null", "Attempt 1 running|retryable|null", "Finalized|retryable|null"}},
  };
  for (const auto& c : cases) {
    auto j = job(c.state, c.attempt);
    if (c.attempted) j.attempted_at = at(*c.attempted);
    if (c.finalized) j.finalized_at = at(*c.finalized);
    EXPECT_EQ(labels(job_timeline(j)), c.expected) << c.name;
  }
}

TEST(JobTimelineTest, ErrorHistoryIsReadLeniently) {
  auto j = job(JobState::Retryable, 2);
  // Only the first two elements have a readable time, and only they reach the timeline. Attempt
  // 70000 does not fit a 16-bit attempt number, so its entry is labelled plain "Error"; the other
  // four are left out without failing the whole timeline.
  j.errors = std::vector<RawJson>{
      json(R"({"attempt":1,"error":"boom","at":"1970-01-01T00:16:50Z"})"),
      json(R"({"attempt":70000,"error":"big","at":"1970-01-01T00:16:51Z"})"),
      json(R"({"attempt":2,"error":"no time"})"),
      json(R"("just text")"),
      json(R"({"attempt":1.5,"at":"not a time"})"),
      json(R"([1,2])"),
  };
  EXPECT_EQ(labels(job_timeline(j)),
            (std::vector<std::string>{"Created|null|null", "Attempt 1 failed|failed|boom|error", "Error|failed|big|error"}));
  const auto dump = JobDump::build(j, std::nullopt);
  // The summary works on the raw array: all six elements are counted, and the last one is the
  // latest error even though it is not an object.
  EXPECT_EQ(dump.summary.error_count, 6u);
  EXPECT_EQ(dump.summary.latest_error->text(), "[1,2]");
  EXPECT_TRUE(dump.summary.can_cancel);
  EXPECT_FALSE(dump.summary.can_retry);
}

// The dump and the job view read the recorded priority by different rules.
TEST(OriginalPriorityTest, DumpAndJobViewRules) {
  struct Case {
    std::string metadata;
    std::int16_t dump, view;
  };
  // Both readers take a plain integer and ignore a string or 4.0, falling back to the job's
  // priority of 2. They part on 70000, which does not fit 16 bits: the dump falls back to 2, while
  // the view wraps it to 70000 - 65536 = 4464. The value 18446744073709551615 is beyond a signed
  // 64-bit integer, and both fall back.
  const std::vector<Case> cases = {
      {R"({"_qel_original_priority":4})", 4, 4},     {R"({"_qel_original_priority":"4"})", 2, 2},
      {R"({"_qel_original_priority":4.0})", 2, 2},   {R"({"_qel_original_priority":70000})", 2, 4464},
      {R"({"_qel_original_priority":-32768})", -32768, -32768},
      {R"({"_qel_original_priority":18446744073709551615})", 2, 2},
      {R"([4])", 2, 2},                              {R"({})", 2, 2},
      // The key spelled with an escape, and the key's text elsewhere than
      // as a member of the object.
      {R"({"\u005fqel_original_priority":4})", 4, 4},
      {R"({"a":{"_qel_original_priority":4}})", 2, 2},
      {R"({"note":"_qel_original_priority"})", 2, 2},
  };
  for (const auto& c : cases) {
    auto j = job(JobState::Available, 0);
    j.metadata = json(c.metadata);
    EXPECT_EQ(JobDump::build(j, std::nullopt).summary.original_priority, c.dump) << c.metadata;
    EXPECT_EQ(JobDetail::original_priority_of(j), c.view) << c.metadata;
  }
}

TEST(JobDumpTest, DeadLetterRowBlocksRetryAndCancelAndShowsInTheJson) {
  auto j = job(JobState::Failed, 1);
  // The same failed job is dumped with and without a dead-letter row, so that row alone explains
  // the lost retry.
  const auto without = JobDump::build(j, std::nullopt);
  EXPECT_TRUE(without.summary.can_retry);
  EXPECT_FALSE(without.to_json().contains("dlq"));
  const auto with = JobDump::build(j, dlq::DlqInfo{"manual", at(2000), 7});
  EXPECT_FALSE(with.summary.can_retry);
  EXPECT_FALSE(with.summary.can_cancel);
  EXPECT_EQ(dump_compact(with.to_json()["dlq"]), R"({"reason":"manual","dlq_at":"1970-01-01T00:33:20Z","original_run_lease":7})");
  JobDetail detail = JobDetail::build(j, {}, {{"k", Descriptor{std::string("Kind"), {}, {}, {}, {"t"}, json("{}")}}},
                                      std::nullopt);
  // The searched text ends with the braces that close the extra object, the descriptor and the
  // whole document. It therefore also checks that nothing, such as a dlq member, follows
  // kind_descriptor.
  const std::string text = dump_compact(detail.to_json());
  EXPECT_NE(text.find(R"("original_priority":2,"queue_descriptor":null,"kind_descriptor":{"display_name":"Kind",)"
                      R"("description":null,"owner":null,"docs_url":null,"tags":["t"],"extra":{}}})"),
            std::string::npos)
      << text;
}

class AttemptDumpTest : public test_support::AdminTest {
 protected:
  // A canonical job at attempt 3 with a recorded history.
  std::int64_t job_at_attempt_3() {
    const auto id = insert_job("q");
    // The history holds an element that is no object, two entries for attempt 2 and one for
    // attempt 1 without a time. The test below expects the first entry for attempt 2, "second",
    // and not "duplicate".
    exec("UPDATE qel.jobs_hot SET state = 'running', attempt = 3, run_lease = 3, attempted_at = now(), "
         "progress = '{\"pct\":1}', errors = ARRAY['\"junk\"'::jsonb, "
         "'{\"attempt\":2,\"error\":\"second\",\"at\":\"2024-01-02T03:04:05Z\",\"terminal\":false}'::jsonb, "
         "'{\"attempt\":2,\"error\":\"duplicate\"}'::jsonb, '{\"attempt\":1,\"error\":\"first\",\"terminal\":true}'::jsonb] "
         "WHERE id = " + std::to_string(id));
    return id;
  }
};

TEST_P(AttemptDumpTest, SelectsTheCurrentOrARecordedAttempt) {
  // An unclaimed job is still at attempt 0, so asking for no particular attempt returns its
  // current row with a note.
  const auto fresh = insert_job("q");
  auto pre = dump_job_run(db.pool(), fresh, std::nullopt);
  ASSERT_TRUE(pre.ok());
  EXPECT_EQ(pre->source, AttemptSource::CurrentJobRow);
  EXPECT_EQ(pre->notes, (std::vector<std::string>{"Job has not been claimed yet; attempt 0 is the pre-run snapshot."}));
  EXPECT_FALSE(pre->callback.has_value());
  const std::string s = std::to_string(fresh);
  auto error = [&](std::int64_t id, std::optional<std::int16_t> attempt) {
    auto r = dump_job_run(db.pool(), id, attempt);
    return r.ok() ? std::string("ok") : r.error().debug();
  };
  EXPECT_EQ(error(fresh, 2), "Validation(\"attempt 2 is not present in the recorded error history for job " + s + "\")");
  EXPECT_EQ(error(fresh, -1), "Validation(\"attempt must be >= 0\")");

  const auto id = job_at_attempt_3();
  const std::string i = std::to_string(id);
  // Once the job has run, a number above the current attempt and attempt 0 are refused with the
  // same message. A negative number is refused as invalid in itself.
  EXPECT_EQ(error(id, 5), "Validation(\"attempt 5 is not available for job " + i + "; current attempt is 3\")");
  EXPECT_EQ(error(id, 0), "Validation(\"attempt 0 is not available for job " + i + "; current attempt is 3\")");
  EXPECT_EQ(error(id, -1), "Validation(\"attempt must be >= 0\")");

  auto current = dump_job_run(db.pool(), id, std::nullopt);
  ASSERT_TRUE(current.ok());
  EXPECT_EQ(current->state, JobState::Running);
  EXPECT_FALSE(current->finished_at.has_value());
  EXPECT_EQ(current->progress->text(), "{\"pct\":1}");
  EXPECT_TRUE(current->notes.empty());

  // The element as the database stores it (jsonb orders its keys).
  auto second = dump_job_run(db.pool(), id, 2);
  ASSERT_TRUE(second.ok());
  // Attempt 2 is rebuilt from its error entry alone, so the fields that only the live row has are
  // null. Its state is retryable because the entry says terminal is false. Both sides go through
  // dump_pretty, so the spacing of this literal does not matter.
  EXPECT_EQ(dump_pretty(second->to_json()), dump_pretty(Json::parse(R"({
    "job_id": )" + i + R"(, "kind": "k", "queue": "q", "selected_attempt": 2, "current_attempt": 3,
    "current_run_lease": 3, "selected_run_lease": null, "source": "error_history", "state": "retryable",
    "started_at": null, "finished_at": "2024-01-02T03:04:05Z", "error": "second", "terminal": false,
    "progress": null, "metadata": null, "callback": null,
    "raw_error_entry": {"at": "2024-01-02T03:04:05Z", "error": "second", "attempt": 2, "terminal": false},
    "notes": ["Historical attempts are reconstructed from errors[] because Qel does not persist a standalone runs table.",
              "Only the current attempt has live progress, callback, and metadata fields."]})")));
  auto first = dump_job_run(db.pool(), id, 1);
  ASSERT_TRUE(first.ok());
  // This entry is marked terminal, so the attempt reads as failed where attempt 2 read as
  // retryable.
  EXPECT_EQ(first->state, JobState::Failed);
  EXPECT_EQ(first->terminal, std::optional<bool>(true));
}

// Only the canonical engine is run, because job_at_attempt_3 writes straight to qel.jobs_hot.
INSTANTIATE_TEST_SUITE_P(Canonical, AttemptDumpTest, ::testing::Values(test_support::Engine::Canonical),
                         test_support::engine_name);

}  // namespace
}  // namespace qel::admin
