// Writes of the queue-storage engine against plain INSERT ... SELECT of the
// same rows into the same substrate tables, in one transaction each, on the
// default substrate of a migrated database:
//   enqueue_jobs         N ready rows (and their segment), once with most
//                        columns alike and once with every column but run_at
//                        differing from row to row
//   insert_done_entries  N terminal rows of leased attempts (narrow rows),
//                        and N of jobs taken from the ready table (full rows)
// The tables are emptied between measurements; each figure is the median of
// the rounds.
//
//   queue_storage_writes URL [N] [ROUNDS]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/connection.h"
#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"

using namespace qel;
using namespace qel::queue_storage;
using qel::bench::check;
using qel::bench::die;
using qel::bench::median;
using qel::bench::seconds_of;

namespace {

// The reference SQL writes the same instant as to_timestamp(1900000000). Change both together, or
// the two sides no longer store the same rows.
const Timestamp kRunAt = Timestamp(std::chrono::seconds(1'900'000'000));

void reset(db::Connection& conn) {
  // One statement empties the five tables together, so each measurement starts without rows or
  // counts of the one before.
  check(conn.batch("TRUNCATE qel.ready_entries, qel.ready_segments, qel.done_entries, "
                   "qel.queue_terminal_count_deltas, qel.job_unique_claims"),
        "reset");
}

// `varied`: every column but run_at differs from row to row (a run_at of
// its own would give every row a segment of its own).
std::vector<NewReadyEntry> ready_jobs(std::int64_t n, std::int64_t first_id, bool varied) {
  std::vector<NewReadyEntry> jobs;
  jobs.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) {
    NewReadyEntry e;
    e.job_id = first_id + i;
    e.kind = varied ? fmt::format("bench_job_{}", i % 20) : "bench_job";
    e.queue = "bench";
    // Doubled braces are literal ones in the format string: row 7 gets {"n":7}, which matches
    // jsonb_build_object('n', i) in the reference.
    e.args = *RawJson::parse(fmt::format(R"({{"n":{}}})", i));
    e.priority = 2;
    e.max_attempts = 25;
    e.run_at = kRunAt;
    e.created_at = kRunAt;
    e.payload = RawJson::from(Json::object());
    if (varied) {
      e.attempt = static_cast<std::int16_t>(i % 5);
      e.run_lease = i;
      e.max_attempts = static_cast<std::int16_t>(25 + i % 3);
      e.attempted_at = kRunAt - std::chrono::microseconds(i);
      e.created_at = kRunAt - std::chrono::seconds(i);
      // Three bytes, lowest first, stay distinct up to 16777216 rows. Row 258 gives 02 01 00,
      // where the reference's padded hex gives 00 01 02: the same size and just as distinct, in
      // another byte order.
      e.unique_key = db::Bytes{static_cast<std::uint8_t>(i), static_cast<std::uint8_t>(i >> 8),
                               static_cast<std::uint8_t>(i >> 16)};
      e.unique_states = i % 2 ? "00000000" : "00000100";  // neither claims while available
      e.payload = *RawJson::parse(fmt::format(R"({{"metadata":{{"m":{}}}}})", i));
    }
    jobs.push_back(std::move(e));
  }
  return jobs;
}

// The reference producer: the same ready rows made on the server.
void reference_enqueue(db::Connection& conn, std::int64_t n, std::int64_t first_id, std::int64_t first_seq,
                       bool varied = false) {
  auto tx = db::Transaction::begin(conn);
  check(tx, "begin");
  // Both variants yield the 18 columns in the order of the INSERT below, so a column added there
  // needs a value in each. $1 is the first job id, $2 the first lane sequence and $3 the row
  // count.
  const std::string select =
      varied ? "SELECT 0, 0, $1 + i, 'bench_job_' || (i % 20), 'bench', jsonb_build_object('n', i), 2, i % 5, i, "
               "25 + i % 3, $2 + i, 0, to_timestamp(1900000000), to_timestamp(1900000000) - i * interval '1 "
               "microsecond', to_timestamp(1900000000) - i * interval '1 second', "
               "decode(lpad(to_hex(i), 6, '0'), 'hex'), CASE WHEN i % 2 = 1 THEN '00000000' ELSE '00000100' END, "
               "jsonb_build_object('metadata', jsonb_build_object('m', i)) "
             : "SELECT 0, 0, $1 + i, 'bench_job', 'bench', jsonb_build_object('n', i), 2, 0, 0, 25, $2 + i, 0, "
               "to_timestamp(1900000000), NULL, to_timestamp(1900000000), NULL, NULL, NULL ";
  check(
      tx->execute(
          "INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, "
          "run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, created_at, unique_key, "
          "unique_states, payload) " +
              select + "FROM generate_series(0, $3 - 1) AS i",
          db::Params().add(first_id).add(first_seq).add(n)),
      "reference ready rows");
  // One segment covers the whole batch because the rows share queue, priority, shard and run_at.
  // next_lane_seq is exclusive: starting at 1 with 100000 rows, it is 100001.
  check(tx->execute("INSERT INTO qel.ready_segments (ready_slot, ready_generation, queue, priority, enqueue_shard, "
                    "first_lane_seq, next_lane_seq, first_run_at) VALUES (0, 0, 'bench', 2, 0, $1, $1 + $2, "
                    "to_timestamp(1900000000))",
                    db::Params().add(first_seq).add(n)),
        "reference segment");
  check(tx->commit(), "commit");
}

std::vector<DoneEntry> done_rows(std::int64_t n, std::int64_t first_id) {
  std::vector<DoneEntry> rows;
  rows.reserve(n);
  for (std::int64_t i = 0; i < n; ++i) {
    DoneEntry d;
    d.ready_slot = 0;
    d.ready_generation = 0;
    d.job_id = first_id + i;
    d.kind = "bench_job";
    d.queue = "bench";
    d.args = *RawJson::parse(fmt::format(R"({{"n":{}}})", i));
    d.state = JobState::Completed;
    d.priority = 2;
    d.attempt = 1;
    d.run_lease = 1;
    d.max_attempts = 25;
    // Job ids and lane sequences run in step with the ready rows made by reference_enqueue. With
    // both of its starting values at 1, job 1 has sequence 1 on either side.
    d.lane_seq = i + 1;
    d.run_at = kRunAt;
    d.attempted_at = kRunAt;
    d.finalized_at = kRunAt + std::chrono::seconds(1);
    d.created_at = kRunAt;
    d.payload = RawJson::from(Json::object());
    rows.push_back(std::move(d));
  }
  return rows;
}

void reference_done(db::Connection& conn, std::int64_t n, std::int64_t first_id, bool full) {
  auto tx = db::Transaction::begin(conn);
  check(tx, "begin");
  // The narrow form leaves out args, max_attempts, run_at, created_at and the two unique columns;
  // the full form writes them too. It has to mirror what the engine writes for the same case, or
  // the comparison is between different amounts of data.
  const std::string sql =
      full ? "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
             "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, "
             "created_at, unique_key, unique_states, payload) "
             "SELECT 0, 0, $1 + i, 'bench_job', 'bench', jsonb_build_object('n', i), 'completed', 2, 1, 1, 25, "
             "i + 1, 0, to_timestamp(1900000000), to_timestamp(1900000000), to_timestamp(1900000001), "
             "to_timestamp(1900000000), NULL, NULL, NULL FROM generate_series(0, $2 - 1) AS i"
           : "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, state, priority, "
             "attempt, run_lease, lane_seq, enqueue_shard, attempted_at, finalized_at, payload) "
             "SELECT 0, 0, $1 + i, 'bench_job', 'bench', 'completed', 2, 1, 1, i + 1, 0, "
             "to_timestamp(1900000000), to_timestamp(1900000001), NULL FROM generate_series(0, $2 - 1) AS i";
  check(tx->execute(sql, db::Params().add(first_id).add(n)), "reference done rows");
  check(tx->commit(), "commit");
}

void report(const char* what, std::int64_t count, double ours, double reference) {
  bench::report_rows(what, 34, count, ours, reference);
}

}  // namespace

int main(int argc, char** argv) {
  // Set before the first possible die.
  qel::bench::program = "queue_storage_writes";
  if (argc < 2) die("usage: queue_storage_writes URL [N] [ROUNDS]");
  const std::int64_t n = argc > 2 ? std::stoll(argv[2]) : 100'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  auto opened = db::Connection::open(argv[1], std::chrono::seconds(10));
  check(opened, "connect");
  // Refers to the connection owned by opened, which therefore has to live until the end of main.
  db::Connection& conn = **opened;

  std::vector<double> ours, reference;
  for (bool varied : {false, true}) {
    // The samples belong to one variant; without clearing, the second median would mix in the
    // first variant's rounds.
    ours.clear();
    reference.clear();
    for (int round = 0; round < rounds; ++round) {
      // A fresh handle each round, as a caller builds one per use.
      reset(conn);
      auto h = QueueStorage::for_schema("qel");
      check(h, "handle");
      // Built outside the timed block, so making the rows is not measured, and again in each round
      // because enqueue_jobs is handed them by move.
      auto jobs = ready_jobs(n, 1, varied);
      // The time includes begin and commit, as reference_enqueue also opens and commits its own
      // transaction inside its measurement.
      ours.push_back(seconds_of([&] {
        auto tx = db::Transaction::begin(conn);
        check(tx, "begin");
        check(h->enqueue_jobs(*tx, std::move(jobs), JobState::Available), "enqueue_jobs");
        check(tx->commit(), "commit");
      }));
      // The reference must also write into empty tables; it uses the same job ids and lane
      // sequences as the engine's rows.
      reset(conn);
      reference.push_back(seconds_of([&] { reference_enqueue(conn, n, 1, 1, varied); }));
    }
    report(varied ? "enqueue_jobs (every column varies)" : "enqueue_jobs", n, median(ours), median(reference));
  }

  for (bool full : {false, true}) {
    ours.clear();
    reference.clear();
    for (int round = 0; round < rounds; ++round) {
      reset(conn);
      // Untimed preparation. Starting at id 1 and sequence 1 makes these rows line up with those
      // of done_rows.
      reference_enqueue(conn, n, 1, 1);  // the ready rows the terminal rows belong to
      auto h = QueueStorage::for_schema("qel");
      auto rows = done_rows(n, 1);
      ours.push_back(seconds_of([&] {
        auto tx = db::Transaction::begin(conn);
        check(tx, "begin");
        // The state passed is the one the jobs come from: Available stands for jobs taken from the
        // ready table and gives full rows, Running for leased attempts and gives narrow ones.
        check(h->insert_done_entries(*tx, rows, full ? JobState::Available : JobState::Running), "insert_done_entries");
        check(tx->commit(), "commit");
      }));
      // Clears only what the engine's insert left in these two tables. The ready rows stay, so the
      // reference runs beside the same ready table as the engine did.
      check(conn.batch("TRUNCATE qel.done_entries, qel.queue_terminal_count_deltas"), "reset done");
      reference.push_back(seconds_of([&] { reference_done(conn, n, 1, full); }));
    }
    report(full ? "insert_done_entries (full rows)" : "insert_done_entries (narrow rows)", n, median(ours),
           median(reference));
  }
  return 0;
}
