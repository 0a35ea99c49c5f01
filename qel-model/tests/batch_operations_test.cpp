// Batch operations: the readers of their JSON forms, and the service against
// a real database in both storage engines.
#include <gtest/gtest.h>

#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>

#include <functional>

#include "batch_operations/service.h"
#include "queue_storage_support.h"
#include "test_database.h"

namespace qel::batch_operations {
namespace {

// ---- Readers of the command line's texts ----

struct SpecCase {
  // The kind travels beside the text, as on a command line, so a case can make the two disagree
  // and show which one wins.
  std::string kind;
  std::string text;
  std::string expected;  // the JSON form, or "error: <message prefix>"
};

// Each case runs the reader and then the writer, so an accepted text is judged by what to_json
// makes of it. That pins the defaults too: a move_queue text without a priority must come back
// with an explicit null, and an extra key such as "note" must vanish.
TEST(BatchOperationRecordTest, CommandLineSpecs) {
  const std::vector<SpecCase> cases = {
      {"set_priority", R"({"priority":1})", R"({"op_kind":"set_priority","priority":1})"},
      {"set_priority", R"({"priority":1,"note":"x"})", R"({"op_kind":"set_priority","priority":1})"},
      // The kind comes from the option, never from the text.
      {"set_priority", R"({"op_kind":"move_queue","priority":3})", R"({"op_kind":"set_priority","priority":3})"},
      {"move_queue", R"({"queue":"q"})", R"({"op_kind":"move_queue","queue":"q","priority":null})"},
      {"move_queue", R"({"queue":"q","priority":null})", R"({"op_kind":"move_queue","queue":"q","priority":null})"},
      {"move_queue", R"({"priority":2,"queue":"q"})", R"({"op_kind":"move_queue","queue":"q","priority":2})"},
      // Bounds belong to submit; the reader takes any 16-bit value.
      {"set_priority", R"({"priority":9})", R"({"op_kind":"set_priority","priority":9})"},
      {"set_priority", R"({"queue":"q"})", "error: missing field `priority` at line 1 column 13"},
      {"move_queue", R"({"priority":1})", "error: missing field `queue` at line 1 column 14"},
      {"set_priority", "{\"priority\":1,\n\"priority\":2}", "error: duplicate field `priority` at line 2 column 13"},
      {"set_priority", R"({"priority":40000})", "error: invalid value: integer `40000`, expected i16"},
      {"set_priority", R"({"priority":"1"})", "error: invalid type: string \"1\", expected i16"},
      {"set_priority", R"({"priority":1.5})", "error: invalid type: floating point `1.5`, expected i16"},
      {"set_priority", R"([1])", "error: invalid type"},
      {"set_priority", R"({"priority":1} x)", "error: syntax error"},
      {"set_priority", R"({"priority":)", "error: syntax error"},
      {"Move_Queue", "not even json", "error: unknown batch operation kind: Move_Queue"},
      {" set_priority", R"({"priority":1})", "error: unknown batch operation kind:  set_priority"},
  };
  for (const auto& c : cases) {
    auto spec = parse_batch_operation_spec(c.kind, c.text);
    // The expected text doubles as the switch: a value that starts with "error: " means the reader
    // must refuse, and anything else is compared in full as JSON.
    if (c.expected.starts_with("error: ")) {
      ASSERT_FALSE(spec.ok()) << c.kind << " " << c.text;
      // "error: " is 7 characters long, so both sides are cut to what follows it. For "error:
      // invalid type" (19 characters) the first 12 of the real message must match and its tail is
      // free to differ. The whole message is printed on a mismatch.
      EXPECT_EQ(spec.error().substr(0, c.expected.size() - 7), c.expected.substr(7)) << spec.error();
    } else {
      ASSERT_TRUE(spec.ok()) << c.text << ": " << spec.error();
      EXPECT_EQ(dump_compact(spec->to_json()), c.expected);
    }
  }
}

// An absent key and an explicit null end up the same, and a misspelt key such as "queu" is dropped
// silently, which leaves a filter without conditions. Wrong values are refused: state names match
// by exact case, a timestamp needs an offset, and ids must fit a signed 64-bit integer.
TEST(BatchOperationRecordTest, CommandLineFilters) {
  // The accepted time 14:00+02:00 is written back as 12:00Z, so offsets are normalised to UTC on
  // output. The ids 9223372036854775807 and 9223372036854775808 sit on either side of the 64-bit
  // limit.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{}", R"({"kind":null,"queue":null,"ids":null,"tag":null,"state":null,"created_at_gte":null,"created_at_lt":null})"},
      {R"({"queu":"x"})", R"({"kind":null,"queue":null,"ids":null,"tag":null,"state":null,"created_at_gte":null,"created_at_lt":null})"},
      {R"({"kind":"k","queue":"q","ids":[],"tag":"t","state":"running","created_at_gte":"2024-05-01T14:00:00+02:00","created_at_lt":null})",
       R"({"kind":"k","queue":"q","ids":[],"tag":"t","state":"running","created_at_gte":"2024-05-01T12:00:00Z","created_at_lt":null})"},
      {R"({"ids":[1,-2,9223372036854775807]})",
       R"({"kind":null,"queue":null,"ids":[1,-2,9223372036854775807],"tag":null,"state":null,"created_at_gte":null,"created_at_lt":null})"},
      {R"({"state":"Running"})", "error: unknown variant `Running`, expected one of `scheduled`"},
      {R"({"kind":"a","kind":"b"})", "error: duplicate field `kind`"},
      {R"({"ids":[9223372036854775808]})", "error: invalid value: integer `9223372036854775808`, expected i64"},
      {R"({"ids":"1"})", "error: invalid type: string \"1\", expected a sequence"},
      {R"({"created_at_lt":"2024-05-01T12:00:00"})", "error: invalid value: string \"2024-05-01T12:00:00\""},
      {R"([])", "error: invalid type: a sequence, expected struct BatchOperationFilter"},
  };
  for (const auto& [text, expected] : cases) {
    auto filter = parse_batch_operation_filter(text);
    if (expected.starts_with("error: ")) {
      ASSERT_FALSE(filter.ok()) << text;
      // The same cut of 7 characters as for the specs. It lets the unknown variant case stop after
      // `scheduled` instead of spelling out the rest of the list.
      EXPECT_EQ(filter.error().substr(0, expected.size() - 7), expected.substr(7)) << filter.error();
    } else {
      ASSERT_TRUE(filter.ok()) << text << ": " << filter.error();
      EXPECT_EQ(dump_compact(filter->to_json()), expected);
    }
  }
}

// Covers the two readers that take no separate kind: the state name and the stored spec, whose
// kind has to be inside the JSON.
TEST(BatchOperationRecordTest, StatesAndStoredSpecs) {
  // No state given is a success that holds no value, which is different from the empty string
  // below, which is an error.
  EXPECT_FALSE(parse_batch_operation_state(std::nullopt).value().has_value());
  EXPECT_EQ(parse_batch_operation_state("cancelling").value(), BatchOperationState::Cancelling);
  // Names are matched exactly, with no trimming and no case folding. The message repeats the input
  // unchanged, so stray blanks stay visible in it.
  for (const char* bad : {"Pending", " pending", "pending ", ""}) {
    auto s = parse_batch_operation_state(std::string(bad));
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error(), std::string("unknown batch operation state: ") + bad);
  }
  // The input has its keys in the other order and no priority. The output still starts with
  // op_kind and carries the null, so the written form does not depend on how the text was laid
  // out.
  auto spec = BatchOperationSpec::from_json(RawJson::parse(R"({"queue":"q","op_kind":"move_queue"})").value());
  ASSERT_TRUE(spec.ok()) << spec.error();
  EXPECT_EQ(dump_compact(spec->to_json()), R"({"op_kind":"move_queue","queue":"q","priority":null})");
  // The command line reader would take this text along with a kind; here nothing else supplies
  // op_kind, so its absence is an error.
  auto untagged = BatchOperationSpec::from_json(RawJson::parse(R"({"priority":1})").value());
  ASSERT_FALSE(untagged.ok());
  EXPECT_EQ(untagged.error(), "missing field `op_kind`");
  auto not_object = BatchOperationSpec::from_json(RawJson::parse("3").value());
  ASSERT_FALSE(not_object.ok());
  EXPECT_EQ(not_object.error(), "invalid type: number `3`, expected internally tagged enum BatchOperationSpec");
}

// Bounds are tested on both edges: 200 and 201 characters for the queue, and 0, 1, 4 and 5 for the
// priority.
TEST(BatchOperationRecordTest, SpecBounds) {
  // Folds the result into one string, so that success and each refusal can be compared in the same
  // way.
  auto check = [](BatchOperationSpec spec) {
    auto r = spec.validate();
    if (r.ok()) return std::string("ok");
    return r.error().message();
  };
  const std::string queue_error = "validation error: destination queue must be 1..=200 characters";
  const std::string priority_error = "validation error: priority must be between 1 and 4";
  std::string two_byte;
  // Each round adds one character of two UTF-8 bytes. The result is 200 characters in 400 bytes,
  // and its "ok" below proves that the limit counts characters, not bytes.
  for (int i = 0; i < 200; ++i) two_byte += "\xC3\xA9";
  EXPECT_EQ(check({MoveQueue{std::string(200, 'q'), std::nullopt}}), "ok");
  EXPECT_EQ(check({MoveQueue{two_byte, std::nullopt}}), "ok");
  EXPECT_EQ(check({MoveQueue{std::string(201, 'q'), std::int16_t{1}}}), queue_error);
  // Both fields are wrong here. The queue error has to win, which fixes the order of the two
  // checks.
  EXPECT_EQ(check({MoveQueue{"", std::int16_t{9}}}), queue_error);
  EXPECT_EQ(check({MoveQueue{"q", std::int16_t{0}}}), priority_error);
  EXPECT_EQ(check({MoveQueue{"q", std::int16_t{5}}}), priority_error);
  EXPECT_EQ(check({SetPriority{1}}), "ok");
  EXPECT_EQ(check({SetPriority{4}}), "ok");
  EXPECT_EQ(check({SetPriority{0}}), priority_error);
  EXPECT_EQ(check({SetPriority{5}}), priority_error);
}

// ---- The service, in both engines ----

enum class Engine { Canonical, QueueStorage };

// Runs each TEST_P below once per engine with the same expectations, so a difference between the
// engines shows up as a failure of one parameter.
class BatchOperationServiceTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    // The Canonical parameter uses the database as it comes. The other one has to be switched
    // before any job is inserted, because the function called here works on a fresh installation.
    if (GetParam() == Engine::QueueStorage) {
      auto moved = conn->query_scalar<bool>("SELECT qel.storage_auto_finalize_if_fresh('qel')");
      ASSERT_TRUE(moved.ok()) << moved.error().debug();
      // A fatal failure in SetUp keeps the test body from running. Without this check, a switch
      // that did not happen would let the QueueStorage parameter pass without having tested that
      // engine.
      ASSERT_TRUE(*moved);
    }
  }

  // ASSERT_TRUE leaves just this helper. A failed statement marks the test as failed, but the
  // caller goes on with its next line.
  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }

  // Inserts `n` jobs through the view; returns their ids in ascending order.
  std::vector<std::int64_t> insert_jobs(int n, const std::string& queue, const std::string& state = "available",
                                        const std::string& tags = "{}") {
    // Available jobs are due now and jobs in other states one hour ahead, so a scheduled job does
    // not become due while the test runs.
    auto r = conn->query(
        "INSERT INTO qel.jobs (kind, queue, state, run_at, tags) SELECT 'k', $1, $2::qel.job_state, "
        "CASE WHEN $2 = 'available' THEN now() ELSE now() + interval '1 hour' END, $3::text[] "
        "FROM generate_series(1, $4) RETURNING id",
        db::Params().add(queue).add(state).add(tags).add(std::int64_t{n}));
    // EXPECT rather than ASSERT, since ASSERT needs a function that returns void. After a failed
    // insert the loop condition stops at r.ok() and the caller gets an empty vector.
    EXPECT_TRUE(r.ok()) << r.error().debug();
    std::vector<std::int64_t> ids;
    for (int i = 0; r.ok() && i < r->rows(); ++i) ids.push_back(r->row(i).get<std::int64_t>(0).value());
    // RETURNING promises no order, and the tests index this vector on the assumption that ids[0]
    // is the lowest id.
    std::sort(ids.begin(), ids.end());
    return ids;
  }

  static BatchOperationFilter queue_filter(const std::string& queue) {
    BatchOperationFilter f;
    f.queue = queue;
    return f;
  }

  ::qel::testing::TestDatabase db;
  // Declared after db because it is built from it. Members are destroyed in reverse order, so the
  // connection closes before the database object goes away.
  std::unique_ptr<db::Connection> conn = db.connect();
};

// The three jobs in the other queue must not be counted under the queue filter. The total is exact
// while the sample stops at ten, so 25 matches give 10 rows.
TEST_P(BatchOperationServiceTest, PreviewCountsAllAndSamplesTheTenLowestIds) {
  auto ids = insert_jobs(25, "default");
  insert_jobs(3, "other");
  auto preview = batch_operations::preview(*conn, queue_filter("default"), {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  EXPECT_EQ(preview->total_matched, 25);
  ASSERT_EQ(preview->sample.size(), 10u);
  for (size_t i = 0; i < 10; ++i) {
    // Compares position by position, which checks the ascending order of the sample as well as its
    // content.
    EXPECT_EQ(preview->sample[i].id, ids[i]);
    EXPECT_EQ(preview->sample[i].state, JobState::Available);
    EXPECT_EQ(preview->sample[i].queue, "default");
  }
  // An empty filter previews every candidate.
  auto all = batch_operations::preview(*conn, {}, {SetPriority{1}});
  ASSERT_TRUE(all.ok()) << all.error().debug();
  // 25 jobs in "default" plus 3 in "other".
  EXPECT_EQ(all->total_matched, 28);
}

// Six jobs exist but four are candidates: available and scheduled ones count, retryable ones do
// not, even when no state is asked for.
TEST_P(BatchOperationServiceTest, OnlyWaitingJobsAreCandidates) {
  auto available = insert_jobs(2, "q", "available", "{a,b}");
  auto scheduled = insert_jobs(2, "q", "scheduled", "{b}");
  // These share the queue and the tag "a" with the available jobs, so their state alone keeps them
  // out. Were they candidates, the tag case would find 4 instead of 2.
  insert_jobs(2, "q", "retryable", "{a}");
  struct Case {
    std::string name;
    BatchOperationFilter filter;
    std::int64_t count;
    std::vector<std::int64_t> sample;
  };
  BatchOperationFilter by_tag;
  by_tag.tag = "a";
  BatchOperationFilter scheduled_only;
  scheduled_only.state = JobState::Scheduled;
  BatchOperationFilter no_ids;
  // A list that is present but empty is a condition that no job meets, unlike an absent list,
  // which is no condition.
  no_ids.ids = std::vector<std::int64_t>{};
  BatchOperationFilter some_ids;
  // One available job, one scheduled job and an id that no job has: the unknown id is passed over
  // without an error, so three ids give two matches.
  some_ids.ids = std::vector<std::int64_t>{available[1], scheduled[0], -5};
  BatchOperationFilter old;
  // Zero seconds since the epoch is the start of 1970, before any job of this test was created.
  old.created_at_lt = Timestamp(std::chrono::seconds(0));
  const std::vector<Case> cases = {
      {"everything waiting", {}, 4, {available[0], available[1], scheduled[0], scheduled[1]}},
      {"tag", by_tag, 2, {available[0], available[1]}},
      {"state", scheduled_only, 2, {scheduled[0], scheduled[1]}},
      {"empty ids", no_ids, 0, {}},
      {"ids", some_ids, 2, {available[1], scheduled[0]}},
      {"created before 1970", old, 0, {}},
  };
  for (const auto& c : cases) {
    auto preview = batch_operations::preview(*conn, c.filter, {MoveQueue{"elsewhere", std::nullopt}});
    ASSERT_TRUE(preview.ok()) << c.name << ": " << preview.error().debug();
    EXPECT_EQ(preview->total_matched, c.count) << c.name;
    std::vector<std::int64_t> sampled;
    // The ids are compared as an ordered list, so a sample with the right jobs in the wrong order
    // fails too.
    for (const auto& j : preview->sample) sampled.push_back(j.id);
    EXPECT_EQ(sampled, c.sample) << c.name;
  }
}

// Checks which refusal wins when several apply, and that preview and submit share the checks on
// the spec and the state filter but not the one on allow_all.
TEST_P(BatchOperationServiceTest, RefusalsComeBeforeAnyStatementInTheirOrder) {
  BatchOperationFilter failed;
  failed.state = JobState::Failed;
  BatchOperationFilter running;
  running.state = JobState::Running;
  BatchOperationFilter no_ids;
  no_ids.ids = std::vector<std::int64_t>{};
  struct Case {
    BatchOperationFilter filter;
    BatchOperationSpec spec;
    bool allow_all;
    std::string submit_error;
    std::string preview_error;  // "" when the preview succeeds
  };
  // The first case breaks two rules, a priority of 9 and a failed state, and must report the
  // priority. The second shows that allow_all does not lift the limit on states. In the last one
  // an empty ids list does not count as a filter, so submit still asks for allow_all.
  const std::vector<Case> cases = {
      {failed, {SetPriority{9}}, false, "priority must be between 1 and 4", "priority must be between 1 and 4"},
      {running, {SetPriority{2}}, true, "set_priority only supports available or scheduled state filters",
       "set_priority only supports available or scheduled state filters"},
      {running, {MoveQueue{"q", std::nullopt}}, false, "move_queue only supports available or scheduled state filters",
       "move_queue only supports available or scheduled state filters"},
      {{}, {SetPriority{1}}, false, "batch operation requires a filter or allow_all=true", ""},
      {no_ids, {SetPriority{1}}, false, "batch operation requires a filter or allow_all=true", ""},
  };
  // Without the table a submit that reached its statement would fail with a
  // database error: each refusal must come first.
  exec("DROP TABLE qel.batch_operations CASCADE");
  for (const auto& c : cases) {
    auto submitted = submit(*conn, c.filter, c.spec, std::nullopt, c.allow_all);
    ASSERT_FALSE(submitted.ok());
    // Checks the kind of the error as well as its text: a missing table would surface as a
    // database error instead.
    ASSERT_TRUE(submitted.error().as<ModelError::Validation>()) << submitted.error().debug();
    EXPECT_EQ(submitted.error().as<ModelError::Validation>()->text, c.submit_error);
    auto previewed = batch_operations::preview(*conn, c.filter, c.spec);
    if (c.preview_error.empty()) {
      // These previews run with the table already dropped, so a preview must not depend on it.
      EXPECT_TRUE(previewed.ok()) << previewed.error().debug();
    } else {
      ASSERT_FALSE(previewed.ok());
      EXPECT_EQ(previewed.error().as<ModelError::Validation>()->text, c.preview_error);
    }
  }
}

// The generator replaces the numeric suffix of each test name with the engine's name, so a failure
// tells at once which engine it belongs to. GoogleTest accepts only letters, digits and
// underscores in it.
INSTANTIATE_TEST_SUITE_P(Engines, BatchOperationServiceTest,
                         ::testing::Values(Engine::Canonical, Engine::QueueStorage),
                         [](const auto& p) { return p.param == Engine::Canonical ? "Canonical" : "QueueStorage"; });

// Queue storage: what a worker does meanwhile decides what is a candidate.
class BatchPreviewQueueStorageTest : public queue_storage::test_support::QueueStorageTest {
 protected:
  // The base fixture goes first because the statements below need its connection. The switch of
  // engine comes before the insert, so that the five jobs are stored by the new engine.
  void SetUp() override {
    QueueStorageTest::SetUp();
    exec("SELECT qel.storage_auto_finalize_if_fresh('qel')");
    exec("INSERT INTO qel.jobs (kind, queue) SELECT 'k', 'q' FROM generate_series(1, 5)");
    // Read in ascending order, because the tests name jobs by position: ids[0] is the lowest and
    // ids[4] the highest.
    auto r = conn->query("SELECT id FROM qel.jobs ORDER BY id");
    ASSERT_TRUE(r.ok());
    for (int i = 0; i < r->rows(); ++i) ids.push_back(r->row(i).get<std::int64_t>(0).value());
    ASSERT_EQ(ids.size(), 5u);
  }

  // Reduces a sample to its ids and keeps their order, so one comparison checks both.
  static std::vector<std::int64_t> sampled(const BatchOperationPreview& p) {
    std::vector<std::int64_t> out;
    for (const auto& j : p.sample) out.push_back(j.id);
    return out;
  }

  std::vector<std::int64_t> ids;
};

// Runs `hook` once, right after the first statement that contains `fragment`.
class HookExecutor final : public db::Executor {
 public:
  // Keeps a reference to the inner executor, which has to outlive this object, and takes over the
  // fragment and the hook.
  HookExecutor(db::Executor& inner, std::string fragment, std::function<void()> hook)
      : inner_(inner), fragment_(std::move(fragment)), hook_(std::move(hook)) {}
  using Executor::execute;
  using Executor::query;
  // The statement has finished and its result is held before the hook runs. A change made by the
  // hook is therefore missing from this result but visible to statements that start later, which
  // is how a race is staged without threads.
  db::DbResult<db::QueryResult> query(std::string_view sql, const db::Params& params) override {
    auto r = inner_.query(sql, params);
    after(sql);
    return r;
  }
  db::DbResult<std::uint64_t> execute(std::string_view sql, const db::Params& params) override {
    auto r = inner_.execute(sql, params);
    after(sql);
    return r;
  }
  db::DbResult<std::uint64_t> copy_from(std::string_view sql, const CopyFill& fill) override {
    auto r = inner_.copy_from(sql, fill);
    after(sql);
    return r;
  }
  // Hands out the inner session itself. Statements run directly on it do not pass through after()
  // and cannot trigger the hook.
  db::Connection& session() override { return inner_.session(); }

 private:
  void after(std::string_view sql) {
    // The exchange empties hook_ before the old hook is called, so later statements with the same
    // fragment find nothing to run. A failed statement triggers the hook as well, since its result
    // is not looked at.
    if (hook_ && sql.find(fragment_) != std::string_view::npos) std::exchange(hook_, nullptr)();
  }
  db::Executor& inner_;
  std::string fragment_;
  std::function<void()> hook_;
};

// Five jobs, minus two claimed and one tombstoned, leave two. The claim takes the lowest ids,
// ids[0] and ids[1], and the tombstone removes ids[3], so ids[2] and ids[4] remain.
TEST_F(BatchPreviewQueueStorageTest, ClaimedAndCancelledJobsAreNoCandidates) {
  exec("SELECT count(*) FROM qel_test.claim('qel', 'q', 2)");
  exec("SELECT qel_test.tombstone('qel', " + std::to_string(ids[3]) + ")");
  auto preview = batch_operations::preview(*conn, {}, {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  EXPECT_EQ(preview->total_matched, 2);
  EXPECT_EQ(sampled(*preview), (std::vector<std::int64_t>{ids[2], ids[4]}));
}

TEST_F(BatchPreviewQueueStorageTest, AJobClaimedAfterTheIdStatementLeavesTheSample) {
  // A second connection plays the worker, so the claim does not go through the session that the
  // preview is using.
  auto worker = db.connect();
  // The fragment picks the statement that chooses the sample's ids. The claim thus falls between
  // that choice and the lookup of the chosen jobs.
  HookExecutor racing(*conn, "SELECT id FROM candidates", [&] {
    auto claimed = worker->batch("SELECT count(*) FROM qel_test.claim('qel', 'q', 1)");
    ASSERT_TRUE(claimed.ok()) << claimed.error().debug();
  });
  auto preview = batch_operations::preview(racing, {}, {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  // The total still includes the claimed job while the sample has lost it and is not refilled.
  // Callers must not expect the two to agree, even with fewer than ten matches.
  EXPECT_EQ(preview->total_matched, 5);
  EXPECT_EQ(sampled(*preview), (std::vector<std::int64_t>{ids[1], ids[2], ids[3], ids[4]}));
}

TEST_F(BatchPreviewQueueStorageTest, SampledJobsAreLookedUpWhereTheEngineKeepsThem) {
  queue_storage::test_support::RecordingExecutor recording(*conn);
  auto preview = batch_operations::preview(recording, {}, {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  // Five jobs fit into a sample of ten, so it has to hold every id.
  EXPECT_EQ(sampled(*preview), ids);
  // One lookup per candidate in the substrate, none through the
  // compatibility view.
  EXPECT_EQ(recording.count("qel.jobs"), 0u);
  EXPECT_GE(recording.count("\"qel\".ready_entries"), 1u);
}

// The engine is decided once: the count and the sample read the substrate
// that decision named, even when routing changes right after it.
TEST_F(BatchPreviewQueueStorageTest, TheCountAndTheSampleReadTheEngineOfOneDecision) {
  auto other = db.connect();
  // The hook fires after the first statement that mentions the backends table and deletes the very
  // row that names queue storage. If the preview read the routing again, it would get a different
  // answer from then on.
  HookExecutor racing(*conn, "runtime_storage_backends", [&] {
    auto removed = other->batch("DELETE FROM qel.runtime_storage_backends WHERE backend = 'queue_storage'");
    ASSERT_TRUE(removed.ok()) << removed.error().debug();
  });
  auto preview = batch_operations::preview(racing, {}, {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  // The full count and the full sample show that both reads stayed with the first decision.
  EXPECT_EQ(preview->total_matched, 5);
  EXPECT_EQ(sampled(*preview), ids);
}

// Records are the same in both engines.
class BatchOperationRecordsTest : public ::testing::Test {
 protected:
  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }
  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

TEST_F(BatchOperationRecordsTest, SubmitStoresAPendingOperationAndCancelMovesItOnce) {
  // The filter is empty, so submit accepts it only because allow_all is true.
  auto op = submit(*conn, {}, {MoveQueue{"q", std::nullopt}}, std::string("ops"), true);
  ASSERT_TRUE(op.ok()) << op.error().debug();
  EXPECT_EQ(op->state, BatchOperationState::Pending);
  EXPECT_EQ(op->op_kind, BatchOperationKind::MoveQueue);
  EXPECT_EQ(op->submitted_by, "ops");
  EXPECT_EQ(op->id.version(), boost::uuids::uuid::version_random_number_based);
  // There is no WHERE clause: the query relies on the submitted operation being the one row in the
  // table. The text shows jsonb's own key order, shorter keys first, so "ids" leads here although
  // to_json starts a filter with "kind".
  auto stored = conn->query_scalar<std::string>("SELECT filter::text || ' ' || spec::text FROM qel.batch_operations");
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(*stored,
            R"({"ids": null, "tag": null, "kind": null, "queue": null, "state": null, "created_at_lt": null, )"
            R"("created_at_gte": null} {"queue": "q", "op_kind": "move_queue", "priority": null})");
  Json json = op->to_json();
  std::vector<std::string> keys;
  for (auto& [k, v] : json.items()) keys.push_back(k);
  // Compares a list instead of a set, so moving a key in the JSON form breaks this test as well as
  // adding or dropping one.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "op_kind", "filter", "spec", "state", "submitted_by",
                                            "submitted_at", "started_at", "finalized_at", "cursor", "total_matched",
                                            "processed", "skipped", "errored", "last_error", "runner_instance",
                                            "retention_until", "updated_at"}));

  auto got = get(*conn, op->id);
  ASSERT_TRUE(got.ok()) << got.error().debug();
  // The record returned by submit has to equal the one read back later, including values filled in
  // on the way such as the timestamps.
  EXPECT_EQ(dump_compact(got->to_json()), dump_compact(json));

  auto cancelled = cancel(*conn, op->id);
  ASSERT_TRUE(cancelled.ok()) << cancelled.error().debug();
  // Cancelling a pending operation does not finish it: it goes to cancelling, and not directly to
  // cancelled.
  EXPECT_EQ(cancelled->state, BatchOperationState::Cancelling);
  auto again = cancel(*conn, op->id);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error().message(), "validation error: batch operation cannot be cancelled: " +
                                         boost::uuids::to_string(op->id));
  auto after = get(*conn, op->id);
  ASSERT_TRUE(after.ok());
  // The refused second cancel must leave the row alone, which an unchanged updated_at shows.
  EXPECT_EQ(after->updated_at, cancelled->updated_at);
}

TEST_F(BatchOperationRecordsTest, JobsWithIdsBelowOneAreCountedButNeverSampled) {
  // Written straight into the table because the test needs ids of its own choosing, among them
  // zero and a negative one.
  exec("INSERT INTO qel.jobs_hot (id, kind) VALUES (0, 'k'), (-4, 'k'), (7, 'k')");
  auto preview = batch_operations::preview(*conn, {}, {SetPriority{1}});
  ASSERT_TRUE(preview.ok()) << preview.error().debug();
  EXPECT_EQ(preview->total_matched, 3);
  ASSERT_EQ(preview->sample.size(), 1u);
  EXPECT_EQ(preview->sample[0].id, 7);
  // Of the ids -4, 0 and 7, this window leaves out -4 at its open end and 7 above it, so just 0 is
  // counted.
  auto windowed = count_candidates(*conn, {}, std::int64_t{-4}, std::int64_t{0});
  ASSERT_TRUE(windowed.ok());
  EXPECT_EQ(*windowed, 1);  // the lower bound is exclusive, the upper inclusive
}

// For an unknown id, get says "not found", while cancel uses the same message as for an operation
// in the wrong state. A caller cannot tell those two apart from the cancel error.
TEST_F(BatchOperationRecordsTest, UnknownIdsAndFinishedOperations) {
  const auto unknown = boost::uuids::string_generator()("0b7b5e0e-7a43-4f5e-9a55-0c1d2e3f4a5b");
  auto got = get(*conn, unknown);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().message(), "validation error: batch operation not found: 0b7b5e0e-7a43-4f5e-9a55-0c1d2e3f4a5b");
  auto cancelled = cancel(*conn, unknown);
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().message(),
            "validation error: batch operation cannot be cancelled: 0b7b5e0e-7a43-4f5e-9a55-0c1d2e3f4a5b");
  // One row for each state other than pending and running; cancel must refuse all four.
  for (const char* state : {"cancelling", "completed", "cancelled", "failed"}) {
    exec(std::string("INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state) VALUES "
                     "(gen_random_uuid(), 'set_priority', '{}', '{\"op_kind\":\"set_priority\",\"priority\":1}', '") +
         state + "')");
  }
  auto ids = conn->query("SELECT id FROM qel.batch_operations");
  ASSERT_TRUE(ids.ok());
  for (int i = 0; i < ids->rows(); ++i) {
    auto id = ids->row(i).get<db::Uuid>(0).value();
    auto r = cancel(*conn, id);
    EXPECT_FALSE(r.ok()) << boost::uuids::to_string(id);
  }
  // The one row left in this state is the one inserted that way. A higher count would mean that a
  // refused cancel had still changed a finished operation.
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel.batch_operations WHERE state = 'cancelling'")
                .value(),
            1);
}

// Rows 1 to 3 each have one defect: an unknown state, a spec without its kind, and a cursor
// without max_job_id. Row 4 is the sound one for comparison. The check constraint has to go first,
// or the database would reject "paused" before the reader could see it.
TEST_F(BatchOperationRecordsTest, StoredRowsTheReaderRefuses) {
  exec(R"(ALTER TABLE qel.batch_operations DROP CONSTRAINT batch_operations_state_check;
          INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state, cursor) VALUES
          ('00000000-0000-4000-8000-000000000001', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}',
           'paused', NULL),
          ('00000000-0000-4000-8000-000000000002', 'set_priority', '{}', '{"priority":1}', 'pending', NULL),
          ('00000000-0000-4000-8000-000000000003', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}',
           'pending', '{"after_job_id": 5}'),
          ('00000000-0000-4000-8000-000000000004', 'move_queue', '{"ids":[3]}', '{"op_kind":"move_queue","queue":"q"}',
           'running', '{"max_job_id": 9, "after_job_id": 5}');)");
  // Bad stored data counts as a database error, not as a validation error of the caller, even
  // where the message quotes validation text. The fragment is searched for anywhere, since the
  // message may wrap it.
  auto expect_decode_error = [&](const char* id, const std::string& fragment) {
    auto r = get(*conn, boost::uuids::string_generator()(id));
    ASSERT_FALSE(r.ok()) << id;
    EXPECT_TRUE(r.error().as<ModelError::Database>()) << r.error().debug();
    EXPECT_NE(r.error().message().find(fragment), std::string::npos) << r.error().message();
  };
  expect_decode_error("00000000-0000-4000-8000-000000000001", "validation error: unknown batch operation state: paused");
  // The op_kind column of this row is filled in, yet reading fails: the column does not stand in
  // for the tag missing from the spec.
  expect_decode_error("00000000-0000-4000-8000-000000000002", "missing field `op_kind`");
  expect_decode_error("00000000-0000-4000-8000-000000000003", "missing field `max_job_id`");
  auto good = get(*conn, boost::uuids::string_generator()("00000000-0000-4000-8000-000000000004"));
  ASSERT_TRUE(good.ok()) << good.error().debug();
  // The cursor is written back with after_job_id first, although the row was inserted with
  // max_job_id first.
  EXPECT_EQ(dump_compact(good->to_json()["cursor"]), R"({"after_job_id":5,"max_job_id":9})");
  EXPECT_EQ(dump_compact(good->to_json()["spec"]), R"({"op_kind":"move_queue","queue":"q","priority":null})");
}

TEST_F(BatchOperationRecordsTest, ListLimitsAndOrder) {
  // Row i is submitted i minutes after the start, so no two times are equal. Even rows are pending
  // and odd ones failed, 550 of each.
  exec(R"(INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state, submitted_at)
          SELECT gen_random_uuid(), 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}',
                 CASE WHEN i % 2 = 0 THEN 'pending' ELSE 'failed' END,
                 timestamptz '2024-01-01' + i * interval '1 minute'
          FROM generate_series(1, 1100) AS i)");
  struct Case {
    std::optional<BatchOperationState> state;
    std::optional<std::int64_t> limit;
    size_t rows;
  };
  // Without a limit 100 rows come back, and a given limit is clamped to 1..=1000: 0 and -7 become
  // 1, and 5000 becomes 1000. The pending case returns 550 because the rows run out before the
  // limit does.
  for (const auto& c : std::vector<Case>{{std::nullopt, std::nullopt, 100},
                                         {std::nullopt, 0, 1},
                                         {std::nullopt, -7, 1},
                                         {std::nullopt, 5000, 1000},
                                         {BatchOperationState::Pending, 5000, 550},
                                         {BatchOperationState::Cancelled, 5, 0}}) {
    auto ops = list(*conn, c.state, c.limit);
    ASSERT_TRUE(ops.ok()) << ops.error().debug();
    EXPECT_EQ(ops->size(), c.rows) << c.limit.value_or(-1);
    // Newest first. The strict comparison works because the submission times are distinct.
    for (size_t i = 1; i < ops->size(); ++i) EXPECT_GT((*ops)[i - 1].submitted_at, (*ops)[i].submitted_at);
    if (c.state) {
      for (const auto& op : *ops) EXPECT_EQ(op.state, *c.state);
    }
  }
}

// A row goes when its state is completed, failed or cancelled and its finalized_at lies before the
// cutoff. Rows 1, 2 and 3 qualify; row 5 has no time, and rows 6 to 8 stay because of their state
// although their times are a year old.
TEST_F(BatchOperationRecordsTest, PruneDeletesOnlyFinishedOperationsOldestFirst) {
  exec(R"(INSERT INTO qel.batch_operations (id, op_kind, filter, spec, state, finalized_at) VALUES
          ('00000000-0000-4000-8000-000000000001', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'completed', '2024-01-01T00:00:03Z'),
          ('00000000-0000-4000-8000-000000000002', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'failed', '2024-01-01T00:00:01Z'),
          ('00000000-0000-4000-8000-000000000003', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'cancelled', '2024-01-01T00:00:02Z'),
          ('00000000-0000-4000-8000-000000000004', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'completed', '2024-01-01T00:00:10Z'),
          ('00000000-0000-4000-8000-000000000005', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'completed', NULL),
          ('00000000-0000-4000-8000-000000000006', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'running', '2023-01-01T00:00:00Z'),
          ('00000000-0000-4000-8000-000000000007', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'cancelling', '2023-01-01T00:00:00Z'),
          ('00000000-0000-4000-8000-000000000008', 'set_priority', '{}', '{"op_kind":"set_priority","priority":1}', 'pending', '2023-01-01T00:00:00Z');
          INSERT INTO qel.batch_operation_items (operation_id, job_id) VALUES ('00000000-0000-4000-8000-000000000002', 1);)");
  const auto before = parse_rfc3339("2024-01-01T00:00:10Z").value();
  // Joins the last digit of each remaining id, so the table's content reads as one short string.
  auto remaining = [&] {
    auto r = conn->query("SELECT right(id::text, 1) FROM qel.batch_operations ORDER BY id");
    std::string out;
    for (int i = 0; i < r->rows(); ++i) out += r->text(i, 0);
    return out;
  };
  auto one = prune(*conn, before, 0);  // a limit below 1 counts as 1
  ASSERT_TRUE(one.ok()) << one.error().debug();
  EXPECT_EQ(*one, 1u);
  // Row 2 has the earliest time, one second past midnight, so a limit of one has to pick it before
  // rows 3 and 1.
  EXPECT_EQ(remaining(), "1345678");
  // The only item belonged to row 2 and has to disappear along with its operation.
  EXPECT_EQ(conn->query_scalar<std::int64_t>("SELECT count(*) FROM qel.batch_operation_items").value(), 0);
  auto rest = prune(*conn, before, 1'000'000);
  ASSERT_TRUE(rest.ok());
  EXPECT_EQ(*rest, 2u);  // finalized_at equal to `before` stays
  EXPECT_EQ(remaining(), "45678");
}

}  // namespace
}  // namespace qel::batch_operations
