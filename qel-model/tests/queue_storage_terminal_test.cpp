// Terminal rows, terminal-count deltas and the counter rebuild, against the
// default substrate of a migrated database.
#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "log_capture.h"
#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"
#include "storage/terminal_counters.h"

namespace qel::queue_storage {
namespace {

using test_support::done_from;
using test_support::json;
using test_support::new_job;
using test_support::RecordingExecutor;

// Each test runs a QueueStorage handle against a real database and then inspects the tables with
// plain SQL. In the terminal-row tests a DoneEntry, often derived from an enqueued ready row, goes
// through insert_done_entries; the stored columns in done_entries are compared with what the
// terminal_jobs view shows. Writing or removing terminal rows also records signed deltas per key,
// which the middle tests sum by counter bucket. The rebuild tests seed done_entries by SQL,
// without those deltas, and check that a recount replaces counters and deltas together or leaves
// both untouched.
const Timestamp kT0 = Timestamp(std::chrono::seconds(1'900'000'000));
const Timestamp kDone = kT0 + std::chrono::seconds(90);

class QueueStorageTerminal : public test_support::QueueStorageTest {
 protected:
  // `from` is the state the job is leaving, not the state in the entry; it helps decide whether a
  // row is stored narrow. A null `on` means the fixture's own connection, and tests that count
  // statements or need a transaction pass their own executor.
  ModelResult<void> insert(const std::vector<DoneEntry>& entries, JobState from, db::Executor* on = nullptr) {
    return h.insert_done_entries(on ? *on : static_cast<db::Executor&>(*conn), entries, from);
  }

  // A terminal row of job `job_id` read through terminal_jobs.
  DoneEntry terminal(std::int64_t job_id) {
    auto r = conn->query("SELECT * FROM qel.terminal_jobs WHERE job_id = $1", db::Params().add(job_id));
    // These checks are EXPECT because the fatal ASSERT forms only compile in functions that return
    // void.
    EXPECT_TRUE(r.ok());
    auto row = r->first();
    EXPECT_TRUE(row.ok()) << "no terminal row for job " << job_id;
    auto e = DoneEntry::from_row(*row);
    EXPECT_TRUE(e.ok()) << e.error().debug();
    return std::move(e).value();
  }

  // The base fixture is fully constructed before this initializer runs, so handle() can rely on it
  // here.
  QueueStorage h = handle();
};

// A row is stored narrow, with the columns its ready row already holds left null, when two things
// are true: the job left a leased state (Running or WaitingExternal) and a ready row exists at its
// lane position. Job 3 fails the second condition and job 4 the first, so both are stored in full.
TEST_F(QueueStorageTerminal, NarrowRowsOnlyForLeasedAttemptsWithAReadyRow) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 4; ++id) {
    auto e = new_job(id, "mail");
    e.payload = json(R"({"metadata":{"from":"ready"}})");
    jobs.push_back(e);
  }
  enqueue(h, jobs);
  struct Case {
    std::int64_t job_id;
    JobState from;
    bool negative_lane;
    bool narrow;
  };
  const std::vector<Case> cases = {
      {1, JobState::Running, false, true},
      {2, JobState::WaitingExternal, false, true},
      {3, JobState::Running, true, false},
      {4, JobState::Available, false, false},
  };
  for (const auto& c : cases) {
    auto d = done_from(ready_entry(c.job_id), JobState::Cancelled, kDone);
    // Negating the lane position, for example 3 to -3, detaches the entry from the ready row that
    // was enqueued for the job, so a narrow row would have nothing to take its values from.
    if (c.negative_lane) d.lane_seq = -c.job_id;
    ASSERT_TRUE(insert({d}, c.from).ok()) << c.job_id;
    // PostgreSQL prints booleans as t and f. The fifth column is t even for full rows because
    // these jobs have no unique_states to store.
    EXPECT_EQ(rows("SELECT args IS NULL, max_attempts IS NULL, run_at IS NULL, created_at IS NULL, "
                   "unique_states IS NULL FROM qel.done_entries WHERE job_id = $1",
                   db::Params().add(c.job_id)),
              (std::vector<std::string>{c.narrow ? "t|t|t|t|t" : "f|f|f|f|t"}))
        << c.job_id;
    // Either way the row reads whole, with the ready row's values.
    DoneEntry read = terminal(c.job_id);
    // JSON is compared by value, since a trip through jsonb can change spacing and key order
    // without changing the meaning.
    EXPECT_TRUE(raw_json::equal(read.args, d.args)) << read.args.text();
    EXPECT_EQ(read.run_at, d.run_at);
    EXPECT_EQ(read.created_at, d.created_at);
    EXPECT_EQ(read.max_attempts, d.max_attempts);
    EXPECT_EQ(read.finalized_at, kDone);
    EXPECT_EQ(read.state, JobState::Cancelled);
    EXPECT_EQ(read.attempt, 1);
    EXPECT_EQ(read.run_lease, 1);
    EXPECT_TRUE(raw_json::equal(read.payload, json(R"({"metadata":{"from":"ready"}})"))) << read.payload.text();
  }
}

// A payload that adds nothing to the ready row's payload is stored as SQL NULL and the view falls
// back to the ready row. A payload that differs is stored whole, not as a difference.
TEST_F(QueueStorageTerminal, PayloadsEqualToTheReadyRowsAreStoredAsNull) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id = 1; id <= 6; ++id) jobs.push_back(new_job(id, "mail"));
  // Indexes are one below job ids: jobs[2] is job 3 and jobs[3] is job 4. Both get the same ready
  // payload, so one can be matched and the other changed.
  jobs[2].payload = json(R"({"metadata":{"a":1,"b":[1,2]},"tags":["t"]})");
  jobs[3].payload = jobs[2].payload;
  enqueue(h, jobs);
  struct Case {
    std::int64_t job_id;
    const char* payload;
    const char* stored;  // NULL: left to the ready row
    const char* reads;
  };
  // Job 3 has its keys in another order and 1.0 for 1, yet counts as equal. jsonb would have kept
  // 1.0, so reading back 1 shows that the value came from the ready row. Job 4 has one more tag
  // and is stored. A JSON null, as for job 2, is treated like an empty object. The expected texts
  // list tags before metadata because jsonb orders shorter keys first.
  const std::vector<Case> cases = {
      {1, "{}", "NULL", "{}"},
      {2, "null", "NULL", "{}"},
      {3, R"({"tags":["t"],"metadata":{"b":[1,2],"a":1.0}})", "NULL",
       R"({"tags": ["t"], "metadata": {"a": 1, "b": [1, 2]}})"},
      {4, R"({"metadata":{"a":1,"b":[1,2]},"tags":["t","u"]})",
       R"({"tags": ["t", "u"], "metadata": {"a": 1, "b": [1, 2]}})",
       R"({"tags": ["t", "u"], "metadata": {"a": 1, "b": [1, 2]}})"},
      {5, R"({"progress":{"pct":50}})", R"({"progress": {"pct": 50}})", R"({"progress": {"pct": 50}})"},
      {6, R"({"errors":[{"e":1}]})", R"({"errors": [{"e": 1}]})", R"({"errors": [{"e": 1}]})"},
  };
  std::vector<DoneEntry> entries;
  for (const auto& c : cases) {
    auto d = done_from(ready_entry(c.job_id), JobState::Failed, kDone);
    d.payload = json(c.payload);
    entries.push_back(d);
  }
  RecordingExecutor rec(*conn);
  ASSERT_TRUE(insert(entries, JobState::Running, &rec).ok());
  // One statement fetches the ready payloads for the whole batch of six, not one for each entry.
  EXPECT_EQ(rec.count("COALESCE(ready.payload"), 1u);
  for (const auto& c : cases) {
    // rows() prints SQL NULL as NULL, while a stored JSON null would print as null, so job 2 also
    // shows that no JSON null reaches the table.
    EXPECT_EQ(rows("SELECT payload FROM qel.done_entries WHERE job_id = $1", db::Params().add(c.job_id)),
              (std::vector<std::string>{c.stored}))
        << c.job_id;
    EXPECT_EQ(rows("SELECT payload FROM qel.terminal_jobs WHERE job_id = $1", db::Params().add(c.job_id)),
              (std::vector<std::string>{c.reads}))
        << c.job_id;
  }

  // Nothing to compare: the ready payloads are not read.
  exec("TRUNCATE qel.done_entries");
  // Jobs 3 and 4 still have non-empty ready payloads, so it is the empty payload of the entries
  // alone that makes the lookup unnecessary. The table was emptied first because the same entries
  // would otherwise collide at their lane positions.
  for (auto& d : entries) d.payload = RawJson::from(Json::object());
  RecordingExecutor quiet(*conn);
  ASSERT_TRUE(insert(entries, JobState::Running, &quiet).ok());
  EXPECT_EQ(quiet.count("COALESCE(ready.payload"), 0u);
}

// The input order is (slot 2, lane 5), (slot 1, lane 9), (slot 1, lane 3), and the rows must land
// as jobs 3, 2, 1. ctid is a row's physical place in its table, so it reveals the write order;
// sorting by tableoid first keeps rows of different child tables apart.
TEST_F(QueueStorageTerminal, RowsAreWrittenInLaneKeyOrder) {
  auto make = [&](std::int64_t job_id, std::int32_t slot, std::int64_t lane) {
    // The entry starts from an empty ReadyEntry, so the fields the test depends on are filled in
    // by hand. Inserting from Available below stores full rows, which need no ready row behind
    // them.
    auto d = done_from(ReadyEntry{}, JobState::Completed, kDone);
    d.job_id = job_id;
    d.kind = "k";
    d.queue = "q";
    d.args = json("{}");
    d.priority = 2;
    d.ready_slot = slot;
    d.lane_seq = lane;
    d.run_at = d.created_at = kT0;
    return d;
  };
  ASSERT_TRUE(insert({make(1, 2, 5), make(2, 1, 9), make(3, 1, 3)}, JobState::Available).ok());
  EXPECT_EQ(rows("SELECT job_id FROM qel.done_entries ORDER BY tableoid::regclass::text, ctid"),
            (std::vector<std::string>{"3", "2", "1"}));
}

// The lane position is the unique key of a terminal row. The row insert has to come before the
// delta, so that a conflict stops the call before anything is counted.
TEST_F(QueueStorageTerminal, ASecondRowAtALanePositionFailsAndRecordsNoDelta) {
  enqueue(h, {new_job(1, "mail")});
  auto d = done_from(ready_entry(1), JobState::Completed, kDone);
  ASSERT_TRUE(insert({d}, JobState::Running).ok());
  auto tx = db::Transaction::begin(*conn);
  // The check counts statements sent, not rows in the delta table: PostgreSQL refuses further
  // queries in a transaction once one has failed, and the first insert has already left a delta of
  // its own.
  RecordingExecutor rec(*tx);
  auto again = insert({d}, JobState::Running, &rec);
  ASSERT_FALSE(again.ok());
  ASSERT_NE(again.error().as<ModelError::UniqueConflict>(), nullptr) << again.error().debug();
  EXPECT_EQ(rec.count("queue_terminal_count_deltas"), 0u);
}

// unique_states has one bit per job state. The job starts with a claim because the bit for
// available is set; Cancelled has no bit set, so writing the terminal row must release the claim
// in the same call.
TEST_F(QueueStorageTerminal, UniqueClaimsMoveWithTheTerminalState) {
  auto job = new_job(1, "mail");
  job.unique_key = db::Bytes{'k'};
  job.unique_states = "01000000";  // claims while available only
  enqueue(h, {job});
  // Without this check the final count of 0 would also pass if no claim had ever been made.
  ASSERT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.job_unique_claims WHERE job_id = 1"), 1);
  ASSERT_TRUE(insert({done_from(ready_entry(1), JobState::Cancelled, kDone)}, JobState::Available).ok());
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.job_unique_claims"), 0);
}

TEST_F(QueueStorageTerminal, EmptyInputSendsNothing) {
  RecordingExecutor rec(*conn);
  ASSERT_TRUE(insert({}, JobState::Running, &rec).ok());
  ASSERT_TRUE(h.record_terminal_deltas(rec, {}).ok());
  ASSERT_TRUE(h.record_removed_terminal_rows(rec, {}).ok());
  // A key whose net change is 0 counts as nothing to record, so a map that is not empty can still
  // send no statement.
  TerminalDeltas zeros{{TerminalDeltaKey{"q", 0, 0, 2, 0, 1}, 0}};
  ASSERT_TRUE(h.record_terminal_deltas(rec, zeros).ok());
  EXPECT_TRUE(rec.statements.empty());
}

// ---- deltas ----

TEST_F(QueueStorageTerminal, CounterBucketsAreTheLowEightBits) {
  // The bucket is the job id modulo 256, taken as non-negative. For example 261 = 256 + 5 gives 5,
  // and -257 = -2 * 256 + 255 gives 255. The two extreme ids check that no step overflows.
  for (auto [id, bucket] : std::vector<std::pair<std::int64_t, std::int16_t>>{{0, 0},
                                                                              {5, 5},
                                                                              {255, 255},
                                                                              {256, 0},
                                                                              {261, 5},
                                                                              {-1, 255},
                                                                              {-256, 0},
                                                                              {-257, 255},
                                                                              {INT64_MIN, 0},
                                                                              {INT64_MAX, 255}}) {
    EXPECT_EQ(counter_bucket(id), bucket) << id;
    // SQL mod keeps the sign of its first argument: mod(-1, 256) is -1, adding 256 gives 255, and
    // the second mod leaves 255. Reducing before adding keeps INT64_MAX + 256 from overflowing. If
    // the two formulas disagreed, one row could be counted under different buckets.
    EXPECT_EQ(scalar<std::int16_t>("SELECT mod(mod($1::bigint, 256::bigint) + 256::bigint, 256::bigint)::smallint",
                                   db::Params().add(id)),
              bucket)
        << id;
  }
}

// Deltas are summed per key before they are written. Jobs 5 and 261 share bucket 5 and give one
// row with 2; job 6 gives a row with 1.
TEST_F(QueueStorageTerminal, WrittenRowsAddOnePerKey) {
  std::vector<NewReadyEntry> jobs;
  for (std::int64_t id : {5, 261, 6}) jobs.push_back(new_job(id, "mail"));
  enqueue(h, jobs);
  std::vector<DoneEntry> entries;
  for (std::int64_t id : {5, 261, 6}) entries.push_back(done_from(ready_entry(id), JobState::Completed, kDone));
  ASSERT_TRUE(insert(entries, JobState::Running).ok());
  EXPECT_EQ(rows("SELECT ready_slot, ready_generation, queue, priority, enqueue_shard, counter_bucket, terminal_delta "
                 "FROM qel.queue_terminal_count_deltas ORDER BY counter_bucket"),
            (std::vector<std::string>{"0|0|mail|2|0|5|2", "0|0|mail|2|0|6|1"}));
}

TEST_F(QueueStorageTerminal, RemovedRowsSubtractOnePerRow) {
  std::vector<DoneEntry> removed;
  for (std::int64_t id : {1, 257, 2}) {
    auto d = done_from(ReadyEntry{}, JobState::Failed, kDone);
    d.job_id = id;
    d.queue = "mail";
    d.priority = 2;
    removed.push_back(d);
  }
  // One key comes back for each row, in input order and with repeats kept, so 1 and 257 yield the
  // same key twice. The repeats carry the count: record_removed_terminal_rows turns them into a
  // single -2.
  const auto keys = QueueStorage::terminal_delta_keys(removed);
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[1], (TerminalDeltaKey{"mail", 0, 0, 2, 0, 1}));
  ASSERT_TRUE(h.record_removed_terminal_rows(*conn, keys).ok());
  EXPECT_EQ(rows("SELECT counter_bucket, terminal_delta FROM qel.queue_terminal_count_deltas ORDER BY counter_bucket"),
            (std::vector<std::string>{"1|-2", "2|-1"}));

  exec("TRUNCATE qel.queue_terminal_count_deltas");
  // The third member of the key is ready_slot, as the results 3|b and 1|a below show.
  // record_terminal_deltas writes the signs it is given, so additions and removals can share one
  // call.
  TerminalDeltas mixed{{TerminalDeltaKey{"b", 0, 3, 2, 0, 7}, -1}, {TerminalDeltaKey{"a", 0, 1, 2, 0, 7}, 1}};
  ASSERT_TRUE(h.record_terminal_deltas(*conn, mixed).ok());
  EXPECT_EQ(rows("SELECT ready_slot, queue, terminal_delta FROM qel.queue_terminal_count_deltas ORDER BY ready_slot"),
            (std::vector<std::string>{"1|a|1", "3|b|-1"}));
}

// ---- reading rows back ----

TEST_F(QueueStorageTerminal, DeletedRowsReadAsTerminalJobsShowedThem) {
  // The job carries a payload and a unique key that its narrow terminal row can take from the
  // ready row, which gives the join something visible to lose.
  auto narrow_job = new_job(1, "mail");
  narrow_job.payload = json(R"({"tags":["ready"]})");
  narrow_job.unique_key = db::Bytes{'u'};
  narrow_job.unique_states = "00000000";
  enqueue(h, {narrow_job, new_job(2, "mail")});
  auto narrow = done_from(ready_entry(1), JobState::Failed, kDone);
  ASSERT_TRUE(insert({narrow}, JobState::Running).ok());
  auto full = done_from(ready_entry(2), JobState::Cancelled, kDone);
  // The negative lane forces a full row, and its args differ from those of the ready row, so a
  // read that wrongly preferred the ready row would show.
  full.lane_seq = -2;
  full.args = json(R"({"own":true})");
  ASSERT_TRUE(insert({full}, JobState::Running).ok());

  // Both rows are read before the delete, since afterwards the view has nothing left to show for
  // them.
  const DoneEntry shown_narrow = terminal(1), shown_full = terminal(2);
  // select_terminal_rows takes the name of a row source, here the CTE holding the deleted rows,
  // and calls it `done` in its query, which is why the ORDER BY can use that alias. The ready rows
  // are not deleted, so a narrow row can still be completed from them.
  auto result = conn->query("WITH deleted AS (DELETE FROM qel.done_entries RETURNING *) " +
                            h.select_terminal_rows("deleted") + " ORDER BY done.job_id");
  ASSERT_TRUE(result.ok()) << result.error().debug();
  ASSERT_EQ(result->rows(), 2);
  for (int i = 0; i < 2; ++i) {
    auto read = DoneEntry::from_row(result->row(i));
    ASSERT_TRUE(read.ok()) << read.error().debug();
    const DoneEntry& shown = i == 0 ? shown_narrow : shown_full;
    EXPECT_EQ(read->job_id, shown.job_id);
    EXPECT_EQ(read->args, shown.args);
    EXPECT_EQ(read->max_attempts, shown.max_attempts);
    EXPECT_EQ(read->run_at, shown.run_at);
    EXPECT_EQ(read->attempted_at, shown.attempted_at);
    EXPECT_EQ(read->created_at, shown.created_at);
    EXPECT_EQ(read->unique_key, shown.unique_key);
    EXPECT_EQ(read->unique_states, shown.unique_states);
    EXPECT_EQ(read->payload, shown.payload);
    EXPECT_EQ(read->lane_seq, shown.lane_seq);
  }
  // The loop would also pass if both reads lost the same value, so one value from each row is
  // pinned to what was put in.
  EXPECT_EQ(shown_narrow.unique_key, (std::optional<db::Bytes>(db::Bytes{'u'})));
  EXPECT_EQ(shown_full.args.text(), R"({"own":true})");
}

TEST_F(QueueStorageTerminal, DeferredRowsReadBack) {
  // max_attempts, finalized_at and payload are left out, so the checks below see the column
  // defaults: 25 attempts, no finish time and, through COALESCE, an empty object. The run_at
  // seconds are those of kT0.
  exec(
      "INSERT INTO qel.deferred_jobs (job_id, kind, queue, args, state, priority, run_at, created_at) "
      "VALUES (9, 'k', 'mail', '{\"a\":1}', 'retryable', 3, to_timestamp(1900000000), to_timestamp(1800000000))");
  auto result = conn->query(
      "DELETE FROM qel.deferred_jobs WHERE job_id = 9 RETURNING job_id, kind, queue, args, state, priority, attempt, "
      "run_lease, max_attempts, run_at, attempted_at, finalized_at, created_at, unique_key, unique_states, "
      "COALESCE(payload, '{}'::jsonb) AS payload");
  ASSERT_TRUE(result.ok());
  auto read = DeferredEntry::from_row(result->row(0));
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->state, JobState::Retryable);
  EXPECT_EQ(read->max_attempts, 25);
  EXPECT_EQ(read->run_at, kT0);
  EXPECT_FALSE(read->finalized_at.has_value());
  EXPECT_EQ(read->payload.text(), "{}");
}

TEST_F(QueueStorageTerminal, RecordsRefuseNullsAndMissingColumns) {
  auto missing = conn->query("SELECT 1 AS job_id");
  EXPECT_EQ(DoneEntry::from_row(missing->row(0)).error().kind, db::DbError::Kind::ColumnNotFound);
  // This row also lacks columns that come after args, such as state. Getting UnexpectedNull and
  // not ColumnNotFound shows that args is read before them.
  auto nulls = conn->query(
      "SELECT 0 AS ready_slot, 0::bigint AS ready_generation, 1::bigint AS job_id, 'k' AS kind, 'q' AS queue, "
      "NULL::jsonb AS args");
  EXPECT_EQ(DoneEntry::from_row(nulls->row(0)).error().kind, db::DbError::Kind::UnexpectedNull);
  // A lease delete returns more columns than the record takes.
  auto lease = conn->query(
      "SELECT 0 AS ready_slot, 0::bigint AS ready_generation, 1::bigint AS job_id, 'q' AS queue, "
      "'running'::qel.job_state AS state, 2::smallint AS priority, 1::smallint AS attempt, 1::bigint AS run_lease, "
      "25::smallint AS max_attempts, 4::bigint AS lane_seq, 0::smallint AS enqueue_shard, "
      "NULL::timestamptz AS attempted_at, now() AS heartbeat_at, gen_random_uuid() AS callback_id");
  // Columns are found by name, so the additional heartbeat_at and callback_id do no harm, and a
  // null attempted_at is accepted.
  auto read = DeletedLease::from_row(lease->row(0));
  ASSERT_TRUE(read.ok()) << read.error().debug();
  EXPECT_EQ(read->lane_seq, 4);
}

// ---- counter rebuild ----

class QueueStorageCounterRebuild : public test_support::QueueStorageTest {
 protected:
  // Rows go in by SQL and not through insert_done_entries, so no delta is recorded for them. The
  // id doubles as lane_seq and must therefore be distinct within a test.
  void failed_rows(std::initializer_list<std::int64_t> ids) {
    for (std::int64_t id : ids) {
      exec(
          "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, state, priority, "
          "lane_seq) VALUES (0, 0, " +
          std::to_string(id) + ", 'k', 'mail', 'failed', 2, " + std::to_string(id) + ")");
    }
  }
};

TEST_F(QueueStorageCounterRebuild, RecountsFromTerminalRows) {
  auto h = handle();
  exec("UPDATE qel.queue_ring_state SET terminal_counter_trusted_at = NULL");
  auto empty = h.rebuild_terminal_counters(db.pool());
  ASSERT_TRUE(empty.ok()) << empty.error().debug();
  // The result is the number of counter rows written. With no terminal rows it is 0, but the
  // rebuild still succeeds and sets terminal_counter_trusted_at.
  EXPECT_EQ(*empty, 0);
  EXPECT_TRUE(scalar<bool>("SELECT terminal_counter_trusted_at IS NOT NULL FROM qel.queue_ring_state"));

  failed_rows({1, 257, 2});
  exec(
      "INSERT INTO qel.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority, enqueue_shard, "
      "counter_bucket, terminal_delta) VALUES (0, 0, 'mail', 2, 0, 1, 40)");
  // Bucket 9 has no terminal rows behind it, so this count of 99 has to disappear, and the delta
  // of 40 above must not be added to the recount.
  exec("INSERT INTO qel.queue_terminal_live_counts VALUES (0, 'mail', 2, 0, 9, 99)");
  auto written = h.rebuild_terminal_counters(db.pool());
  ASSERT_TRUE(written.ok()) << written.error().debug();
  // Three terminal rows become two counter rows: ids 1 and 257 share bucket 1, and id 2 has bucket
  // 2.
  EXPECT_EQ(*written, 2);
  EXPECT_EQ(rows("SELECT ready_slot, queue, priority, enqueue_shard, counter_bucket, live_terminal_count "
                 "FROM qel.queue_terminal_live_counts ORDER BY counter_bucket"),
            (std::vector<std::string>{"0|mail|2|0|1|2", "0|mail|2|0|2|1"}));
  // The recount already includes what the deltas described, so any delta left behind would be
  // counted twice.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.queue_terminal_count_deltas"), 0);
}

// The lines a rebuild logged, their durations as N.
std::vector<std::string> rebuild_lines(const testing::LogCapture& logs) {
  std::vector<std::string> lines;
  for (const auto& line : logs.lines()) {
    // The inner replacement masks every duration, as they vary from run to run; the outer one
    // drops the newline that ends a captured line.
    lines.push_back(std::regex_replace(std::regex_replace(line, std::regex("_ms=\\d+"), "_ms=N"), std::regex("\n$"), ""));
  }
  return lines;
}

TEST_F(QueueStorageCounterRebuild, LogsItsStepsWithCountsAndDurations) {
  auto h = handle();
  failed_rows({1, 257, 2});
  {
    testing::LogCapture logs({"qel_model::queue_storage"});
    ASSERT_TRUE(h.rebuild_terminal_counters(db.pool()).ok());
    EXPECT_EQ(rebuild_lines(logs), (std::vector<std::string>{
        "info qel_model::queue_storage: Rebuilding terminal counters schema=qel",
        "info qel_model::queue_storage: Terminal counter rebuild holds its locks schema=qel waited_ms=N",
        "info qel_model::queue_storage: Terminal rows recounted schema=qel terminal_rows=3 counter_rows=2 "
        "elapsed_ms=N",
        "info qel_model::queue_storage: Terminal counters rebuilt schema=qel counter_rows=2 elapsed_ms=N",
    }));
  }
  // The operator's rebuild of the active substrate: the same steps and a
  // line of its own; nothing at all while every job is canonical.
  testing::LogCapture logs({"qel_model::queue_storage", "qel_model::storage"});
  auto active = storage::rebuild_active_terminal_counters(db.pool());
  ASSERT_TRUE(active.ok()) << active.error().debug();
  const auto lines = rebuild_lines(logs);
  if (!*active) {
    EXPECT_EQ(lines, std::vector<std::string>{});
  } else {
    EXPECT_EQ(lines.back(), "info qel_model::storage: Terminal counters rebuilt schema=qel counter_rows=2 elapsed_ms=N");
    // Three step lines are shared with the direct rebuild; the fourth is the closing line, here
    // logged by qel_model::storage instead of qel_model::queue_storage.
    EXPECT_EQ(lines.size(), 4u);
  }
}

TEST_F(QueueStorageCounterRebuild, AFailedRebuildChangesNothing) {
  auto h = handle();
  failed_rows({1});
  exec(
      "INSERT INTO qel.queue_terminal_count_deltas (ready_slot, ready_generation, queue, priority, enqueue_shard, "
      "counter_bucket, terminal_delta) VALUES (0, 0, 'mail', 2, 0, 1, 40)");
  // Clearing the timestamp lets the last check tell whether the rebuild set it. This has to run
  // before the trigger below exists, since the trigger refuses updates to this table.
  exec("UPDATE qel.queue_ring_state SET terminal_counter_trusted_at = NULL");
  // The last step fails: everything before it is rolled back with it.
  exec(
      "CREATE FUNCTION pg_temp.refuse() RETURNS trigger LANGUAGE plpgsql AS "
      "$$BEGIN RAISE EXCEPTION 'refused'; END$$; "
      "CREATE TRIGGER refuse BEFORE UPDATE ON qel.queue_ring_state FOR EACH ROW EXECUTE FUNCTION pg_temp.refuse()");
  testing::LogCapture logs({"qel_model::queue_storage"});
  auto r = h.rebuild_terminal_counters(db.pool());
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().database_error(), nullptr);
  EXPECT_NE(r.error().database_error()->message.find("refused"), std::string::npos);
  EXPECT_TRUE(logs.matching("Terminal counters rebuilt").empty());
  // The 40 is still there and no live count was written, although the rebuild empties the one
  // table and fills the other before the step that failed.
  EXPECT_EQ(rows("SELECT terminal_delta FROM qel.queue_terminal_count_deltas"), (std::vector<std::string>{"40"}));
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.queue_terminal_live_counts"), 0);
  EXPECT_TRUE(scalar<bool>("SELECT terminal_counter_trusted_at IS NULL FROM qel.queue_ring_state"));
}

TEST_F(QueueStorageCounterRebuild, WaitsForAnotherRebuildOfTheSchema) {
  auto h = handle();
  auto other = db.connect();
  // The key must be the same text the rebuild hashes, schema name included, or the two would not
  // meet. The lock is held at transaction level, so it lasts until the ROLLBACK at the end.
  ASSERT_TRUE(other
                  ->batch("BEGIN; SELECT pg_advisory_xact_lock(hashtextextended("
                          "'qel.queue_storage.rebuild_terminal_counters:qel', 0))")
                  .ok());
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(tx->execute("SET LOCAL lock_timeout = '200ms'").ok());
  // This form works in the caller's transaction, so the 200 ms lock_timeout set just above applies
  // to its wait. The form that takes a pool would not see that setting.
  auto r = h.rebuild_terminal_counters_locked(*tx);
  ASSERT_FALSE(r.ok());
  ASSERT_NE(r.error().database_error(), nullptr);
  // 55P03 is PostgreSQL's lock_not_available, so the call ended because its wait timed out and not
  // for some other reason.
  EXPECT_EQ(r.error().database_error()->sqlstate, "55P03");
  ASSERT_TRUE(tx->rollback().ok());
  ASSERT_TRUE(other->batch("ROLLBACK").ok());
}

}  // namespace
}  // namespace qel::queue_storage
