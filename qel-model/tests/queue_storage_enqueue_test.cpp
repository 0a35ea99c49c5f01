// Lanes, enqueue into the ready ring, unique claims and notifications,
// against the default substrate of a migrated database.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"

namespace qel::queue_storage {
namespace {

using test_support::json;
using test_support::new_job;
using test_support::RecordingExecutor;

// Several queries compare first_run_at with to_timestamp(1900000000), so this value and those SQL
// literals have to change together.
const Timestamp kT0 = Timestamp(std::chrono::seconds(1'900'000'000));
const Timestamp kT1 = kT0 + std::chrono::seconds(60);

// The fixture adds one helper to the shared database setup, for tests that care about the stored
// rows rather than the statements sent.
class QueueStorageEnqueue : public test_support::QueueStorageTest {
 protected:
  // Enqueues in a transaction of its own and commits.
  std::int64_t enqueue(QueueStorage& h, std::vector<NewReadyEntry> jobs, JobState previous = JobState::Failed) {
    // The checks here are EXPECT because the ASSERT macros need a function returning void. A
    // failed enqueue comes back as -1, which no caller expects as a count, so the calling test
    // fails as well.
    auto tx = db::Transaction::begin(*conn);
    EXPECT_TRUE(tx.ok());
    auto n = h.enqueue_jobs(*tx, std::move(jobs), previous);
    EXPECT_TRUE(n.ok()) << n.error().debug();
    EXPECT_TRUE(tx->commit().ok());
    return n.ok() ? *n : -1;
  }
};

// The list names mail first, yet alpha is reserved and inserted first. Jobs are grouped by lane,
// the groups are worked in queue order, and inside a group the list order decides lane_seq, so 11,
// 12 and 13 get 1, 2 and 3.
TEST_F(QueueStorageEnqueue, GroupsAreReservedInQueueOrderAndKeepListOrder) {
  auto h = handle();
  auto tx = db::Transaction::begin(*conn);
  RecordingExecutor rec(*tx);
  auto n = h.enqueue_jobs(rec, {new_job(11, "mail"), new_job(12, "mail"), new_job(13, "mail"), new_job(14, "alpha", 1)},
                          JobState::Failed);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(*n, 4);
  ASSERT_TRUE(tx->commit().ok());

  // The recorder keeps statements and first parameters at matching indexes, so the first parameter
  // of each reservation gives the queue it was made for.
  std::vector<std::string> reserved;
  for (size_t i = 0; i < rec.statements.size(); ++i) {
    if (rec.statements[i].find("reserve_enqueue_seq") != std::string::npos) reserved.push_back(rec.first_params[i]);
  }
  // Numbers are reserved once per group, not once per job: four jobs in two groups make two
  // reservations.
  EXPECT_EQ(reserved, (std::vector<std::string>{"alpha", "mail"}));
  EXPECT_EQ(rec.count("INSERT INTO \"qel\".ready_entries"), 1u);
  // None of these jobs sets a unique key, so the claims table must not be touched at all.
  EXPECT_EQ(rec.count("job_unique_claims"), 0u);

  // Insert order is the group order: alpha's row first.
  EXPECT_EQ(
      rows("SELECT job_id, queue, priority, lane_seq, enqueue_shard, ready_slot, payload IS NULL "
           "FROM qel.ready_entries ORDER BY ctid"),
      (std::vector<std::string>{"14|alpha|1|1|0|0|t", "11|mail|2|1|0|0|t", "12|mail|2|2|0|0|t", "13|mail|2|3|0|0|t"}));
  // next_lane_seq is exclusive. Mail's three rows hold 1 to 3, so its segment reads 1 to 4, and
  // that same 4 is the lane end checked below.
  EXPECT_EQ(rows("SELECT queue, priority, first_lane_seq, next_lane_seq, first_run_at = to_timestamp(1900000000) "
                 "FROM qel.ready_segments ORDER BY queue"),
            (std::vector<std::string>{"alpha|1|1|2|t", "mail|2|1|4|t"}));
  // Claimers see the jobs at the lane's end.
  EXPECT_EQ(scalar<std::int64_t>("SELECT qel_test.lane_end('qel', 'mail')"), 4);
}

// The shard is chosen per group and the turn carries over between calls on one handle. The first
// call has two groups, priority 1 on shard 0 and priority 3 on shard 1; the next sharded group, in
// the second call, gets shard 2. Each is a lane of its own, so all three jobs get lane_seq 1.
TEST_F(QueueStorageEnqueue, ShardsTurnPerGroupOnOneHandle) {
  // Four shards are more than the three sharded groups below, so the turn does not wrap and each
  // group shows a different shard.
  exec("INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('sharded', 4)");
  auto h = handle();
  auto tx = db::Transaction::begin(*conn);
  RecordingExecutor rec(*tx);
  ASSERT_TRUE(h.enqueue_jobs(rec, {new_job(1, "sharded", 1), new_job(2, "sharded", 3)}, JobState::Failed).ok());
  ASSERT_TRUE(
      h.enqueue_jobs(rec, {new_job(3, "sharded", 1), new_job(4, "plain"), new_job(5, "plain")}, JobState::Failed).ok());
  // The plain queue has no queue_meta row and stays on shard 0, where jobs 4, 5 and 6 are numbered
  // 1, 2 and 3 across two calls. This call must reuse the remembered shard count, or the count of
  // queue_meta reads below would be 3.
  ASSERT_TRUE(h.enqueue_jobs(rec, {new_job(6, "plain")}, JobState::Failed).ok());
  ASSERT_TRUE(tx->commit().ok());
  EXPECT_EQ(rows("SELECT job_id, enqueue_shard, lane_seq FROM qel.ready_entries ORDER BY job_id"),
            (std::vector<std::string>{"1|0|1", "2|1|1", "3|2|1", "4|0|1", "5|0|2", "6|0|3"}));
  // One shard-count read per queue for the life of the handle.
  EXPECT_EQ(rec.count("FROM qel.queue_meta"), 2u);
}

// A segment is an unbroken run of lane numbers with one run_at. Jobs 1 and 2 share kT0 and give 1
// to 3, job 3 at kT1 gives 3 to 4, and job 4 gives 4 to 5: it is back at kT0 but does not join the
// first segment, because number 3 lies between them.
TEST_F(QueueStorageEnqueue, SegmentsSplitWhereRunAtChanges) {
  auto h = handle();
  EXPECT_EQ(enqueue(h, {new_job(1, "mail", 2, kT0), new_job(2, "mail", 2, kT0), new_job(3, "mail", 2, kT1),
                        new_job(4, "mail", 2, kT0)}),
            4);
  EXPECT_EQ(rows("SELECT first_lane_seq, next_lane_seq, first_run_at = to_timestamp(1900000000) "
                 "FROM qel.ready_segments ORDER BY first_lane_seq"),
            (std::vector<std::string>{"1|3|t", "3|4|f", "4|5|t"}));
  // A later call continues the lane after the first one.
  EXPECT_EQ(enqueue(h, {new_job(5, "mail", 2, kT1)}), 1);
  // Job 5 has the run_at of job 3, but it arrives in a new call after number 4, so it opens a
  // segment of its own at 5.
  EXPECT_EQ(rows("SELECT first_lane_seq, next_lane_seq FROM qel.ready_segments ORDER BY first_lane_seq DESC LIMIT 1"),
            (std::vector<std::string>{"5|6"}));
}

TEST_F(QueueStorageEnqueue, EveryColumnRoundTrips) {
  // Two batches: one where every column differs between the rows, one where
  // every column is the same, so both ways of binding a column are read back.
  std::vector<NewReadyEntry> varied;
  // Row i takes its values from i, so a column bound in the wrong order or shifted by one row
  // shows up as a mismatch when the rows are read back.
  for (std::int64_t i = 0; i < 4; ++i) {
    // The step of 1,000,001 microseconds changes both the whole second and the fraction from row
    // to row, so a time cut to seconds or milliseconds would not compare equal.
    auto e = new_job(100 + i, "mail", 3, kT0 + std::chrono::microseconds(i * 1'000'001));
    // Quote, comma and braces are the characters with a meaning inside a PostgreSQL array literal,
    // so they would break a value that is not quoted there.
    e.kind = i % 2 ? "k\"ind,{x}" : "plain";
    // The long integer fits neither 64 bits nor a double exactly, so args must travel as text. Row
    // 0 uses an array to show that args need not be an object.
    e.args = json(
        i ? R"({"s":"\u00e9 \"q\" \\ ,{}","big":123456789012345678901234567890,"i":)" + std::to_string(i) + "}" : "[]");
    e.attempt = static_cast<std::int16_t>(i);
    e.run_lease = 7 + i;
    e.max_attempts = static_cast<std::int16_t>(10 + i);
    if (i % 2) e.attempted_at = kT1 + std::chrono::microseconds(i);
    e.created_at = kT0 - std::chrono::seconds(i);
    // The key holds a zero byte, a backslash and a quote. Row 2 has no key and row 1 no states, so
    // each optional column gets a null in a different row.
    if (i != 2) e.unique_key = db::Bytes{0x00, 0x5c, 0x22, static_cast<std::uint8_t>(i)};
    // Neither mask has a 1 in second place, the position that claims a key for an available job,
    // so these rows take no unique claim.
    if (i != 1) e.unique_states = i == 3 ? "00000000" : "00000100";
    if (i > 1) e.payload = json(R"({"metadata":{"m":)" + std::to_string(i) + R"(},"tags":["a,b","c\"d"]})");
    varied.push_back(e);
  }
  std::vector<NewReadyEntry> same;
  for (std::int64_t i = 0; i < 3; ++i) {
    auto e = new_job(200 + i, "same", 1, kT1);
    e.args = json(R"({"same":true})");
    e.attempted_at = kT0;
    // All three rows share this key. That is no conflict, because the all-zero states below claim
    // it in no state.
    e.unique_key = db::Bytes{0xff};
    e.unique_states = "00000000";
    e.payload = json(R"({"progress":1})");
    same.push_back(e);
  }
  auto h = handle();
  // The helper takes its vector by value and gets a copy here, so varied and same stay intact for
  // building the expected rows later.
  ASSERT_EQ(enqueue(h, varied), 4);
  ASSERT_EQ(enqueue(h, same), 3);

  // An empty payload is stored as NULL, so the query turns it back into an empty object before the
  // row is decoded.
  auto result = conn->query(
      "SELECT ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, "
      "lane_seq, enqueue_shard, run_at, attempted_at, created_at, unique_key, unique_states, "
      "COALESCE(payload, '{}'::jsonb) AS payload FROM qel.ready_entries ORDER BY job_id");
  ASSERT_TRUE(result.ok());
  // Job ids 100 to 103 come before 200 to 202, so joining the two batches gives the same order as
  // ORDER BY job_id.
  std::vector<NewReadyEntry> expected = varied;
  expected.insert(expected.end(), same.begin(), same.end());
  ASSERT_EQ(result->rows(), 7);
  for (int i = 0; i < 7; ++i) {
    auto read = ReadyEntry::from_row(result->row(i));
    ASSERT_TRUE(read.ok()) << read.error().debug();
    const NewReadyEntry& e = expected[i];
    EXPECT_EQ(read->job_id, e.job_id);
    EXPECT_EQ(read->kind, e.kind);
    EXPECT_EQ(read->queue, e.queue);
    // The server prints jsonb with its own spacing, key order and escapes, so args are compared by
    // JSON value, not by text.
    EXPECT_TRUE(raw_json::equal(read->args, e.args)) << read->args.text();
    EXPECT_EQ(read->priority, e.priority);
    EXPECT_EQ(read->attempt, e.attempt);
    EXPECT_EQ(read->run_lease, e.run_lease);
    EXPECT_EQ(read->max_attempts, e.max_attempts);
    EXPECT_EQ(read->run_at, e.run_at);
    EXPECT_EQ(read->attempted_at, e.attempted_at);
    EXPECT_EQ(read->created_at, e.created_at);
    EXPECT_EQ(read->unique_key, e.unique_key);
    EXPECT_EQ(read->unique_states, e.unique_states);
    const RawJson stored = raw_json::is_null(e.payload) ? raw_json::empty_object() : e.payload;
    EXPECT_TRUE(raw_json::equal(read->payload, stored)) << read->payload.text();
    // Nothing has rotated the ring in this database, so the rows land in slot 0 of generation 0.
    EXPECT_EQ(read->ready_slot, 0);
    EXPECT_EQ(read->ready_generation, 0);
  }
}

// Covers a payload left as new_job made it, one with content, and one set to a default RawJson.
// The first and the last must both end up as SQL NULL.
TEST_F(QueueStorageEnqueue, EmptyPayloadsAreStoredAsNull) {
  auto h = handle();
  auto with_meta = new_job(2, "mail");
  with_meta.payload = json(R"({"metadata":{"a":1}})");
  auto null_payload = new_job(3, "mail");
  null_payload.payload = RawJson();
  ASSERT_EQ(enqueue(h, {new_job(1, "mail"), with_meta, null_payload}), 3);
  // Upper-case NULL is how the rows helper shows an SQL NULL; a stored JSON null would print in
  // lower case. The spaces after the colons come from the server's jsonb output.
  EXPECT_EQ(rows("SELECT job_id, payload FROM qel.ready_entries ORDER BY job_id"),
            (std::vector<std::string>{"1|NULL", "2|{\"metadata\": {\"a\": 1}}", "3|NULL"}));
}

TEST_F(QueueStorageEnqueue, AnEmptyListSendsNothing) {
  auto h = handle();
  // No transaction is opened, since the call has to return before its first statement. Even the
  // routing lock and the ring lookup must not be sent.
  RecordingExecutor rec(*conn);
  auto n = h.enqueue_jobs(rec, {}, JobState::Failed);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(*n, 0);
  EXPECT_TRUE(rec.statements.empty());
}

TEST_F(QueueStorageEnqueue, AUniqueConflictLeavesNothingBehind) {
  // The bytes 6b 32 are the characters k2, the key that the clashing job below asks for, held here
  // by job 999.
  exec("INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\\x6b32', 999)");
  auto h = handle();
  auto first = new_job(1, "mail");
  first.unique_key = db::Bytes{'k', '1'};
  // A 1 in second place makes the job claim its key while it is available, the state an enqueued
  // job enters.
  first.unique_states = "01000000";
  auto clash = new_job(2, "mail");
  clash.unique_key = db::Bytes{'k', '2'};
  clash.unique_states = "01000000";
  {
    auto tx = db::Transaction::begin(*conn);
    auto n = h.enqueue_jobs(*tx, {first, clash}, JobState::Failed);
    ASSERT_FALSE(n.ok());
    ASSERT_NE(n.error().as<ModelError::UniqueConflict>(), nullptr) << n.error().debug();
    // The claims live in job_unique_claims, but the error must carry this constraint name, the one
    // callers can match on.
    EXPECT_EQ(n.error().as<ModelError::UniqueConflict>()->constraint.value_or(""), "idx_qel_jobs_unique");
    // The rollback removes what the call had already written. The counts below would not be zero
    // without it.
    ASSERT_TRUE(tx->rollback().ok());
  }
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_entries"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_segments"), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.queue_enqueue_heads"), 0);
  // Only the claim inserted at the start remains. The key k1 of the first job is free again, which
  // lets the retry below enqueue that same job unchanged.
  EXPECT_EQ(rows("SELECT encode(unique_key, 'escape'), job_id FROM qel.job_unique_claims"),
            (std::vector<std::string>{"k2|999"}));

  // The handle still remembers the rolled-back lane; it finds the lane gone
  // and creates it again.
  clash.unique_key = db::Bytes{'k', '3'};
  EXPECT_EQ(enqueue(h, {first, clash}), 2);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.job_unique_claims WHERE job_id IN (1, 2)"), 2);
}

TEST_F(QueueStorageEnqueue, ARemovedHeadRowIsRecreated) {
  auto h = handle();
  ASSERT_EQ(enqueue(h, {new_job(1, "mail")}), 1);
  // Both head rows of the lane go, but the sequences behind them stay. The handle still has the
  // lane in memory from the first call.
  exec("DELETE FROM qel.queue_enqueue_heads; DELETE FROM qel.queue_claim_heads");
  ASSERT_EQ(enqueue(h, {new_job(2, "mail")}), 1);
  // The sequences outlived the rows, so numbering goes on.
  EXPECT_EQ(rows("SELECT job_id, lane_seq FROM qel.ready_entries ORDER BY job_id"),
            (std::vector<std::string>{"1|1", "2|2"}));
  // The recreated head must point at its sequence again; one without a seq_name would not be
  // counted here.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.queue_enqueue_heads WHERE seq_name IS NOT NULL"), 1);
}

TEST_F(QueueStorageEnqueue, SeventyThousandJobsInOneCall) {
  auto h = handle();
  std::vector<NewReadyEntry> jobs;
  // Every seventh id goes to side, which makes 10,000 jobs there and 60,000 in bulk. The two
  // queues alternate in the list, so grouping has to gather rows from all over it.
  for (std::int64_t i = 1; i <= 70'000; ++i) jobs.push_back(new_job(i, i % 7 ? "bulk" : "side"));
  // Index 5 holds job 6, since ids start at 1. One payload among 70,000 empty ones shows at the
  // end that each row kept its own.
  jobs[5].payload = json(R"({"tags":["t"]})");
  auto tx = db::Transaction::begin(*conn);
  RecordingExecutor rec(*tx);
  auto n = h.enqueue_jobs(rec, std::move(jobs), JobState::Failed);
  ASSERT_TRUE(n.ok()) << n.error().debug();
  EXPECT_EQ(*n, 70'000);
  ASSERT_TRUE(tx->commit().ok());
  // One statement for all rows, far past the 65,535 parameters a VALUES
  // list of 18 per row could carry.
  EXPECT_EQ(rec.count("COPY \"qel\".ready_entries"), 1u);
  EXPECT_EQ(rec.count("INSERT INTO \"qel\".ready_entries"), 0u);
  // A minimum of 1 with the maximum, the row count and the distinct count all equal proves that
  // the numbers run without gap or repeat.
  EXPECT_EQ(rows("SELECT queue, count(*), min(lane_seq), max(lane_seq), count(DISTINCT lane_seq) "
                 "FROM qel.ready_entries GROUP BY queue ORDER BY queue"),
            (std::vector<std::string>{"bulk|60000|1|60000|60000", "side|10000|1|10000|10000"}));
  // All jobs have the same run_at, so even 60,000 rows need a single segment.
  EXPECT_EQ(rows("SELECT queue, first_lane_seq, next_lane_seq FROM qel.ready_segments ORDER BY queue"),
            (std::vector<std::string>{"bulk|1|60001", "side|1|10001"}));
  EXPECT_EQ(scalar<std::string>("SELECT payload::text FROM qel.ready_entries WHERE job_id = 6"), R"({"tags": ["t"]})");
}

TEST_F(QueueStorageEnqueue, ManyRowsAreCopiedAndStoredAsAFewRowsAreInserted) {
  // Values that quoting, escaping, byte order or time arithmetic could get
  // wrong, written once by a small call's INSERT and once among enough
  // other rows that they are copied in binary form.
  using std::chrono::microseconds;
  // One microsecond before 2000-01-01 UTC. PostgreSQL's binary timestamps count from that
  // midnight, so this value is -1 there, while it is positive when counted from 1970.
  const Timestamp pre_2000 = Timestamp(microseconds(946'684'799'999'999));
  // One microsecond before 1960-01-01 UTC, negative from both epochs, so rounding toward zero
  // would give a wrong fraction.
  const Timestamp pre_1970 = Timestamp(microseconds(-315'619'200'000'001));
  // The last microsecond of the year 9999.
  const Timestamp far = Timestamp(microseconds(253'402'300'799'999'999));
  // Each text is one that a JSON round trip could alter: escapes, a number beyond double
  // precision, a trailing zero, a negative zero, a string that looks like JSON, and a bare null.
  const std::vector<std::string> args = {
      R"({"s":"a\"b\\c\n\u0001 caf\u00e9 \u2603","big":123456789012345678901234567890,"f":1.50,"e":1e-7})",
      R"([[],{},null,true,false,"x, y",-0])",
      R"("{\"not\": \"an object\"}")",
      "null",
  };
  const std::vector<std::string> payloads = {
      "{}",
      R"({"metadata":{"m":"x\"y"},"tags":["t,1","t\"2","NULL"],"errors":[{"e":"\\"}]})",
      "null",
  };
  // No key, an empty key and a key with awkward bytes are three different things. An empty key
  // must not turn into NULL in either format.
  const std::vector<std::optional<db::Bytes>> keys = {std::nullopt, db::Bytes{}, db::Bytes{0, 0xFF, '\\', '"', ','}};
  // Neither mask claims the available state, the empty one being too short, so four jobs can share
  // each key without a conflict.
  const std::vector<std::optional<std::string>> states = {std::nullopt, "00000110", ""};
  std::vector<NewReadyEntry> tricky;
  for (std::int64_t i = 0; i < 12; ++i) {
    // Picks an entry by i, wrapping at the list's length. The lambda returns a copy, which is
    // needed because some of the lists passed in are temporaries that are gone after the
    // statement.
    const auto at = [&](const auto& list) { return list[static_cast<std::size_t>(i) % list.size()]; };
    const std::vector<std::string> queues = {"q \"x\"", "q\\back", "q,comma", "q{brace}", "NULL", "caf\xC3\xA9"};
    // Priorities are either negative or close to 32,767, the top of a smallint: -5 for i = 0 and
    // 32,766 for i = 1.
    NewReadyEntry job = new_job(i + 1, at(queues), static_cast<std::int16_t>(i % 3 == 0 ? -5 : 32767 - i),
                                at(std::vector<Timestamp>{kT0 + microseconds(1), pre_2000, pre_1970, far}));
    job.kind = at(std::vector<std::string>{"k\"\\,{}", "na\xC3\xAFve \xE2\x98\x83"});
    job.args = json(at(args));
    job.payload = json(at(payloads));
    job.attempt = static_cast<std::int16_t>(i);
    // The odd rows use 2 to the 53rd plus 1, the first integer a double cannot hold. The even rows
    // give zero and negative leases.
    job.run_lease = i % 2 ? std::int64_t{9'007'199'254'740'993} : -i;
    job.max_attempts = static_cast<std::int16_t>(i % 2 ? 1 : 32767);
    // For i = 1 this is exactly 2000-01-01, the zero of the binary format, which must not be
    // mistaken for a missing time.
    job.attempted_at = i % 3 ? std::optional(pre_2000 + microseconds(i)) : std::nullopt;
    job.created_at = at(std::vector<Timestamp>{pre_1970, kT1, far});
    job.unique_key = at(keys);
    job.unique_states = at(states);
    tricky.push_back(std::move(job));
  }
  // lane_seq is left out on purpose of the comparison: the sequences survive the TRUNCATE below,
  // so the second write gets higher numbers for the same jobs.
  const std::string stored =
      "SELECT job_id, kind, queue, args::text, priority, attempt, run_lease, max_attempts, enqueue_shard, run_at, "
      "attempted_at, created_at, unique_key, unique_states, payload::text, ready_slot, ready_generation "
      "FROM qel.ready_entries WHERE job_id <= 12 ORDER BY job_id";
  auto h = handle();
  // The same jobs go through either path, and the count of the given statement proves which one
  // ran. Without it a changed row threshold could let both writes use one path and the comparison
  // would show nothing.
  auto write = [&](std::vector<NewReadyEntry> jobs, std::string_view statement) {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    RecordingExecutor rec(*tx);
    auto n = h.enqueue_jobs(rec, std::move(jobs), JobState::Available);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    EXPECT_EQ(rec.count(statement), 1u);
    ASSERT_TRUE(tx->commit().ok());
  };
  write(tricky, "INSERT INTO \"qel\".ready_entries");
  const auto inserted = rows(stored);
  ASSERT_EQ(inserted.size(), 12u);
  // The ids are written again, so the first rows have to go. Lane heads stay, and the handle can
  // keep using the lanes it knows.
  exec("TRUNCATE qel.ready_entries, qel.ready_segments");
  std::vector<NewReadyEntry> many = tricky;
  // Filler ids start at 101, outside the job_id <= 12 filter of the stored query. They raise the
  // call to 1,012 rows, enough for the COPY.
  for (std::int64_t i = 1; i <= 1000; ++i) many.push_back(new_job(100 + i, "filler"));
  write(std::move(many), "COPY \"qel\".ready_entries");
  EXPECT_EQ(rows(stored), inserted);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_entries"), 1012);
}

TEST_F(QueueStorageEnqueue, AnUnstorableTextFailsTheCallAndLeavesTheSessionUsable) {
  // A NUL cannot be stored in text: the INSERT of a few rows refuses it as
  // a parameter, the COPY of many abandons the stream; either way nothing
  // is written and the session serves the next statement.
  auto h = handle();
  // Three rows go through the INSERT and 1,500 through the COPY, with the same outcome expected
  // from both.
  for (const std::int64_t rows_in_call : {std::int64_t{3}, std::int64_t{1500}}) {
    std::vector<NewReadyEntry> jobs;
    for (std::int64_t i = 1; i <= rows_in_call; ++i) jobs.push_back(new_job(i, "mail"));
    // The explicit length of 8 keeps the zero byte and what follows it; built from the literal
    // alone, the string would end after nul. The bad row is the last one, so the good rows come
    // before it.
    jobs.back().kind = std::string("nul\0kind", 8);
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto n = h.enqueue_jobs(*tx, std::move(jobs), JobState::Failed);
    ASSERT_FALSE(n.ok()) << rows_in_call;
    EXPECT_NE(n.error().message().find("NUL"), std::string::npos) << n.error().message();
    ASSERT_TRUE(tx->rollback().ok());
    EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_entries"), 0) << rows_in_call;
  }
  // Runs on the same connection and handle after both failures. A COPY left open would make this
  // statement fail.
  EXPECT_EQ(enqueue(h, {new_job(1, "mail")}), 1);
}

TEST_F(QueueStorageEnqueue, HoldsTheRoutingLockUntilCommit) {
  auto h = handle();
  auto tx = db::Transaction::begin(*conn);
  ASSERT_TRUE(h.enqueue_jobs(*tx, {new_job(1, "mail")}, JobState::Failed).ok());
  // A second session is needed, because a session's own advisory locks do not block it from taking
  // the same lock again.
  auto other = db.connect();
  // The hashed text has to be the one the enqueue locks, or the attempt would succeed and prove
  // nothing. The try form returns false at once where the plain form would wait. An exclusive
  // request fails against a shared hold as well as an exclusive one.
  const std::string try_exclusive =
      "SELECT pg_try_advisory_xact_lock(hashtextextended('qel.storage_transition.routing', 0))";
  ASSERT_TRUE(other->batch("BEGIN").ok());
  EXPECT_FALSE(*other->query_scalar<bool>(try_exclusive));
  ASSERT_TRUE(other->batch("ROLLBACK").ok());
  ASSERT_TRUE(tx->commit().ok());
  // Outside an explicit transaction the lock ends with the statement, so there is nothing to
  // release here.
  EXPECT_TRUE(*other->query_scalar<bool>(try_exclusive));
}

TEST_F(QueueStorageEnqueue, AMissingRingRowFailsTheCall) {
  auto h = handle();
  auto tx = db::Transaction::begin(*conn);
  // The delete shares the transaction with the enqueue, so the call sees the ring row missing
  // although nothing is committed.
  ASSERT_TRUE(tx->execute("DELETE FROM qel.queue_ring_state").ok());
  auto n = h.enqueue_jobs(*tx, {new_job(1, "mail")}, JobState::Failed);
  ASSERT_FALSE(n.ok());
  ASSERT_NE(n.error().database_error(), nullptr) << n.error().debug();
  // The missing row must surface as a database error of this kind, not as a count of zero or a
  // write to some default slot.
  EXPECT_EQ(n.error().database_error()->kind, db::DbError::Kind::RowNotFound);
}

TEST_F(QueueStorageEnqueue, OneHandleServesConcurrentProducers) {
  // With three shards, the turn kept in the shared handle is advanced by all four threads at once.
  exec("INSERT INTO qel.queue_meta (queue, enqueue_shards) VALUES ('busy', 3)");
  auto h = handle();
  constexpr int kThreads = 4, kCalls = 25, kJobs = 4;
  std::vector<std::thread> threads;
  std::atomic<int> failures{0};
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      // Each thread has a session of its own, since a transaction occupies its connection; the
      // handle is the one object they share.
      auto session = db.connect();
      for (int c = 0; c < kCalls; ++c) {
        std::vector<NewReadyEntry> jobs;
        for (int j = 0; j < kJobs; ++j) {
          // Gives every job a distinct id. Thread 1, call 2, job 3 gets ((1 * 25) + 2) * 4 + 3 + 1
          // = 112, and the ids run from 1 to 400.
          const std::int64_t id = ((t * kCalls) + c) * kJobs + j + 1;
          // Odd calls go to busy and even ones to calm. Priorities alternate between 1 and 2, so
          // each call writes two groups of two jobs.
          jobs.push_back(new_job(id, c % 2 ? "busy" : "calm", static_cast<std::int16_t>(1 + j % 2)));
        }
        auto tx = db::Transaction::begin(*session);
        // The conditions short-circuit, so a failed step skips the ones after it and the call is
        // counted once.
        if (!tx.ok() || !h.enqueue_jobs(*tx, std::move(jobs), JobState::Failed).ok() || !tx->commit().ok()) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_entries"), kThreads * kCalls * kJobs);
  // Every lane is numbered 1..n without a gap or a repeat, and every row is
  // covered by exactly one segment.
  EXPECT_EQ(rows("SELECT queue, priority, enqueue_shard FROM qel.ready_entries "
                 "GROUP BY queue, priority, enqueue_shard "
                 "HAVING min(lane_seq) <> 1 OR max(lane_seq) <> count(*) OR count(DISTINCT lane_seq) <> count(*)"),
            std::vector<std::string>{});
  // Counts the rows whose number of covering segments is not one, so both an uncovered row and
  // overlapping segments are found. The upper bound is strict because next_lane_seq is exclusive.
  EXPECT_EQ(scalar<std::int64_t>("SELECT count(*) FROM qel.ready_entries AS r WHERE (SELECT count(*) FROM "
                                 "qel.ready_segments AS s WHERE s.queue = r.queue AND s.priority = r.priority AND "
                                 "s.enqueue_shard = r.enqueue_shard AND r.lane_seq >= s.first_lane_seq AND "
                                 "r.lane_seq < s.next_lane_seq) <> 1"),
            0);
  // Seeing all three shards shows that the turn moves on between calls and does not start over in
  // each thread.
  EXPECT_EQ(rows("SELECT DISTINCT enqueue_shard FROM qel.ready_entries WHERE queue = 'busy' ORDER BY 1"),
            (std::vector<std::string>{"0", "1", "2"}));
}

// ---- lanes ----

TEST_F(QueueStorageEnqueue, EnsureLaneChecksAKnownLaneWithOneRead) {
  auto h = handle();
  RecordingExecutor rec(*conn);
  ASSERT_TRUE(h.ensure_lane(rec, "mail", 2, 1).ok());
  // A new handle does not know the lane, so it skips the existence check and goes straight to
  // creating it, under an advisory lock whose key is schema, queue, priority and shard.
  EXPECT_EQ(rec.count("SELECT EXISTS"), 0u);
  EXPECT_EQ(rec.count("pg_advisory_xact_lock"), 1u);
  EXPECT_EQ(rec.first_params[0], "qel:mail:2:1");
  EXPECT_EQ(rec.count("ensure_lane_sequences"), 1u);
  EXPECT_EQ(rec.statements.size(), 5u);

  rec.statements.clear();
  ASSERT_TRUE(h.ensure_lane(rec, "mail", 2, 1).ok());
  // Now the handle knows the lane, and a single EXISTS read replaces the five statements of the
  // creation.
  EXPECT_EQ(rec.statements.size(), 1u);
  EXPECT_EQ(rec.count("SELECT EXISTS"), 1u);

  // Gone behind the handle's back: found missing, created again.
  exec("DELETE FROM qel.queue_enqueue_heads");
  rec.statements.clear();
  ASSERT_TRUE(h.ensure_lane(rec, "mail", 2, 1).ok());
  EXPECT_EQ(rec.count("SELECT EXISTS"), 1u);
  EXPECT_EQ(rec.count("ensure_lane_sequences"), 1u);
  EXPECT_EQ(rows("SELECT queue, priority, enqueue_shard, seq_name IS NOT NULL FROM qel.queue_enqueue_heads"),
            (std::vector<std::string>{"mail|2|1|t"}));

  // Creating an existing lane changes nothing.
  auto before = rows("SELECT * FROM qel.queue_claim_heads");
  // A fresh handle has no memory of the lane and runs the whole creation against rows that exist,
  // which must leave them as they were.
  ASSERT_TRUE(handle().create_lane(*conn, "mail", 2, 1).ok());
  EXPECT_EQ(rows("SELECT * FROM qel.queue_claim_heads"), before);
}

// ---- unique claims ----

TEST_F(QueueStorageEnqueue, UniqueClaimsFollowTheStateChange) {
  auto h = handle();
  const db::Bytes key{'u'};
  // One state change of job 7, with the claim table before and after. A missing previous or next
  // state stands for a job that is being created or removed.
  struct Case {
    const char* states;
    std::optional<JobState> previous, next;
    const char* before;  // claim rows before, "" or "job_id"
    const char* after;   // claim rows after, or "conflict"
    size_t statements;
  };
  using S = JobState;
  // In the masks the second character stands for available and the sixth for failed, and only a 1
  // claims. What is sent depends on whether the two states differ in that: 01000100 claims in
  // both, so moving from failed to available sends nothing, while 01000000 has to insert. A
  // position past the end of the mask, or holding another character such as x, does not claim.
  const std::vector<Case> cases = {
      {"01000000", S::Failed, S::Available, "", "7", 1},
      {"01000000", S::Failed, S::Available, "7", "7", 1},         // its own claim again
      {"01000000", S::Failed, S::Available, "8", "conflict", 1},  // another job's
      {"01000100", S::Failed, S::Available, "7", "7", 0},         // both states claim
      {"01000000", S::Available, S::Completed, "7", "", 1},
      {"01000000", S::Available, S::Completed, "8", "8", 1},  // never another job's
      {"01", S::Scheduled, S::Failed, "", "", 0},             // too short to claim failed
      {"01", S::Failed, S::Available, "", "7", 1},
      {"0x000000", S::Failed, S::Available, "", "", 0},
      {"01000000", std::nullopt, S::Available, "", "7", 1},
      {"01000000", S::Available, std::nullopt, "7", "", 1},
  };
  for (const auto& c : cases) {
    exec("DELETE FROM qel.job_unique_claims");
    // The byte 75 is the letter u, the key used by every case. The number is the job that holds
    // it.
    if (*c.before) exec(std::string("INSERT INTO qel.job_unique_claims VALUES ('\\x75', ") + c.before + ")");
    RecordingExecutor rec(*conn);
    auto r = h.sync_unique_claim(rec, 7, key, std::string(c.states), c.previous, c.next);
    const std::string label = std::string(c.states) + " before " + c.before;
    EXPECT_EQ(rec.statements.size(), c.statements) << label;
    if (std::string(c.after) == "conflict") {
      ASSERT_FALSE(r.ok()) << label;
      EXPECT_EQ(r.error().debug(), "UniqueConflict { constraint: Some(\"idx_qel_jobs_unique\") }");
      // After a conflict there is no successful result to check, so the case ends here.
      continue;
    }
    ASSERT_TRUE(r.ok()) << label << ": " << r.error().debug();
    auto holders = rows("SELECT job_id FROM qel.job_unique_claims");
    EXPECT_EQ(holders.empty() ? "" : holders[0], c.after) << label;
  }
  // Without a key nothing is sent, whatever the states.
  RecordingExecutor rec(*conn);
  // The mask claims in every state, so the missing key alone is what stops the call.
  ASSERT_TRUE(h.sync_unique_claim(rec, 7, std::nullopt, std::string("11111111"), S::Failed, S::Available).ok());
  EXPECT_TRUE(rec.statements.empty());
}

// ---- notifications ----

TEST_F(QueueStorageEnqueue, NotifiesTheLogicalQueueChannel) {
  QueueStorageConfig striped;
  striped.queue_stripe_count = 4;
  auto four = handle(striped);
  RecordingExecutor rec(*conn);
  // mail#2 is one stripe of mail, and listeners wait on the channel of the logical queue, so the
  // stripe suffix must not reach the channel name.
  ASSERT_TRUE(four.notify_queues(rec, "mail#2").ok());
  // With no queue there is nothing to notify, so the count below stays at the one statement of the
  // first call.
  ASSERT_TRUE(four.notify_queues(rec, std::nullopt).ok());
  ASSERT_EQ(rec.statements.size(), 1u);
  EXPECT_EQ(rec.first_params[0], "{\"qel:mail\"}");
  // A queue name past the channel limit still notifies (the server refuses
  // channels longer than 63 bytes).
  const std::string long_name = std::string(58, 'a') + "\xC3\xA9\xC3\xA9";
  auto r = handle().notify_queues(*conn, long_name);
  EXPECT_TRUE(r.ok()) << r.error().debug();
}

}  // namespace
}  // namespace qel::queue_storage
