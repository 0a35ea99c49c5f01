// Job operations of the queue-storage engine, through the model's public
// services, against plain SQL doing the same writes or reads, on the
// default substrate of a migrated database:
//   bulk_move_failed_to_dlq  N failed terminal rows into dlq_entries, in one
//                            call, against INSERT ... SELECT of the same
//                            rows into dlq_entries
//   bulk_retry_from_dlq      the same N entries back into the ready ring, in
//                            one call, against INSERT ... SELECT of the same
//                            rows into ready_entries
//   find_job                 one id among J ready jobs, against a
//                            primary-key lookup of its ready row, with the
//                            statistics of a fresh install and of a working
//                            one; in FIND_URL, a database just migrated, so
//                            that no table carries what the rounds above
//                            left behind (URL when not given)
// Each figure is the median of the rounds.
//
//   queue_storage_jobs URL [N] [ROUNDS] [J] [FIND_URL]
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench_support.h"
#include "db/pool.h"
#include "db/transaction.h"
#include "dlq/actions.h"
#include "queue_storage/dlq_row.h"
#include "queue_storage/lookup.h"
#include "util/log.h"

using namespace qel;
using namespace qel::queue_storage;
using qel::bench::check;
using qel::bench::die;
using qel::bench::median;
using qel::bench::seconds_of;

namespace {

void run(db::Pool& pool, const std::string& sql, const db::Params& params = {}) {
  check(pool.execute(sql, params), sql.c_str());
}

// N failed jobs as a worker leaves them: ready rows and full terminal rows
// with a payload of tags, errors and progress.
void seed_failed(db::Pool& pool, std::int64_t n) {
  run(pool,
      "TRUNCATE qel.ready_entries, qel.ready_segments, qel.done_entries, qel.dlq_entries, "
      "qel.queue_terminal_count_deltas, qel.job_unique_claims");
  run(pool,
      "INSERT INTO qel.done_entries (ready_slot, ready_generation, job_id, kind, queue, args, state, priority, "
      "attempt, run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, finalized_at, created_at, "
      "payload) SELECT 0, 0, i, 'bench_job', 'bench', jsonb_build_object('n', i), 'failed', 2, 25, 25, 25, -i, 0, "
      "to_timestamp(1900000000), to_timestamp(1900000000), to_timestamp(1900000001), to_timestamp(1900000000), "
      "jsonb_build_object('tags', jsonb_build_array('t' || (i % 3)), 'errors', "
      "jsonb_build_array(jsonb_build_object('attempt', 25, 'error', 'boom')), 'progress', jsonb_build_object('pct', "
      "i % 100)) FROM generate_series(1, $1) AS i",
      db::Params().add(n));
  run(pool, "ANALYZE qel.done_entries");
}

void report(const char* what, std::int64_t count, double ours, double reference) {
  bench::report_rows(what, 28, count, ours, reference);
}

}  // namespace

int main(int argc, char** argv) {
  qel::bench::program = "queue_storage_jobs";
  if (argc < 2) die("usage: queue_storage_jobs URL [N] [ROUNDS] [J] [FIND_URL]");
  const std::int64_t n = argc > 2 ? std::stoll(argv[2]) : 100'000;
  const int rounds = argc > 3 ? std::stoi(argv[3]) : 3;
  const std::int64_t jobs = argc > 4 ? std::stoll(argv[4]) : 1'000'000;
  log::set_filter(log::Filter{spdlog::level::warn, {}});
  db::PoolOptions options;
  options.max_connections = 2;
  auto opened = db::Pool::open(argv[1], options);
  check(opened, "connect");
  db::Pool& pool = **opened;
  const std::string dlq_columns =
      "job_id, kind, queue, args, state, priority, attempt, run_lease, max_attempts, run_at, attempted_at, "
      "finalized_at, created_at, unique_key, unique_states, payload";
  std::vector<double> move_ours, move_reference, retry_ours, retry_reference;
  for (int round = 0; round < rounds; ++round) {
    seed_failed(pool, n);
    move_reference.push_back(seconds_of([&] {
      run(pool, fmt::format("INSERT INTO qel.dlq_entries ({0}, dlq_reason, dlq_at, original_run_lease) "
                            "SELECT {0}, 'manual', now(), run_lease FROM qel.done_entries WHERE state = 'failed'",
                            dlq_columns));
    }));
    run(pool, "TRUNCATE qel.dlq_entries");
    move_ours.push_back(seconds_of([&] {
      auto moved = dlq::bulk_move_failed_to_dlq(pool, std::nullopt, std::nullopt, "manual", true);
      check(moved, "bulk_move_failed_to_dlq");
      if (*moved != static_cast<std::uint64_t>(n)) die("moved a different number of rows");
    }));
    run(pool, "ANALYZE qel.dlq_entries");
    retry_reference.push_back(seconds_of([&] {
      run(pool,
          "INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, "
          "run_lease, max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, created_at, unique_key, "
          "unique_states, payload) SELECT 0, 0, job_id, kind, queue, args, priority, 0, run_lease, max_attempts, "
          "job_id, 0, now(), NULL, created_at, unique_key, unique_states, payload - 'progress' FROM qel.dlq_entries");
    }));
    run(pool, "TRUNCATE qel.ready_entries, qel.ready_segments");
    retry_ours.push_back(seconds_of([&] {
      auto retried = dlq::bulk_retry_from_dlq(pool, dlq::ListDlqFilter{}, true);
      check(retried, "bulk_retry_from_dlq");
      if (*retried != static_cast<std::uint64_t>(n)) die("retried a different number of rows");
    }));
  }
  report("bulk_move_failed_to_dlq", n, median(move_ours), median(move_reference));
  report("bulk_retry_from_dlq", n, median(retry_ours), median(retry_reference));

  // find_job among J ready jobs, each lookup on one session. A truncated
  // table loses its statistics, so the rounds above would leave a database
  // unlike any install; the lookups get their own when one is given.
  std::shared_ptr<db::Pool> find_pool;
  if (argc > 5) {
    auto find_opened = db::Pool::open(argv[5], options);
    check(find_opened, "connect");
    find_pool = std::move(*find_opened);
  } else {
    run(pool,
        "TRUNCATE qel.ready_entries, qel.ready_segments, qel.done_entries, qel.dlq_entries, "
        "qel.queue_terminal_count_deltas");
  }
  db::Pool& lookups = find_pool ? *find_pool : pool;
  run(lookups,
      "INSERT INTO qel.ready_entries (ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, "
      "run_lease, max_attempts, lane_seq, enqueue_shard, run_at, created_at) SELECT 0, 0, i, 'bench_job', 'bench', "
      "jsonb_build_object('n', i), 2, 0, 0, 25, i, 0, to_timestamp(1900000000), to_timestamp(1900000000) "
      "FROM generate_series(1, $1) AS i",
      db::Params().add(jobs));
  run(lookups, "VACUUM ANALYZE qel.ready_entries");
  // The writes above are flushed now rather than during the lookups.
  run(lookups, "CHECKPOINT");
  auto session = lookups.acquire();
  check(session, "acquire");
  db::Connection& conn = session->get();
  constexpr int kLookups = 2000;
  std::vector<std::int64_t> ids;
  for (int i = 0; i < kLookups; ++i) ids.push_back(1 + (static_cast<std::int64_t>(i) * 7919) % jobs);
  // Measured twice: with the statistics of an install, where only the
  // loaded ready table was analyzed since; then after ANALYZE, as autovacuum
  // keeps the tables of a working installation.
  auto measure = [&](const char* statistics) {
    std::vector<double> find_ours, find_reference;
    for (int round = 0; round < rounds; ++round) {
      find_ours.push_back(seconds_of([&] {
        for (const std::int64_t id : ids) {
          auto job = find_substrate_job(conn, "qel", id);
          check(job, "find_job");
          if (!*job || (*job)->id != id) die("find_job missed a job");
        }
      }));
      find_reference.push_back(seconds_of([&] {
        for (const std::int64_t id : ids) {
          auto row = conn.query(
              "SELECT * FROM qel.ready_entries WHERE ready_slot = 0 AND queue = 'bench' AND priority = 2 "
              "AND enqueue_shard = 0 AND lane_seq = $1 AND ready_generation = 0",
              db::Params().add(id));
          check(row, "reference lookup");
          if (row->rows() != 1) die("reference lookup missed a job");
        }
      }));
    }
    const double ours = median(find_ours) / kLookups * 1e3;
    const double reference = median(find_reference) / kLookups * 1e3;
    std::printf("%-40s %9.3f ms per lookup   reference primary-key lookup %9.3f ms   ratio %.2f\n",
                fmt::format("find_job ({} jobs, {})", jobs, statistics).c_str(), ours, reference,
                ours / reference);
  };
  measure("fresh statistics");
  // A new statistic invalidates the session's plan, so the next call plans
  // again.
  run(lookups, "ANALYZE");
  measure("analyzed");
  return 0;
}
