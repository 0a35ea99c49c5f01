// Shared set-up of the administration tests: a fresh migrated database in
// either engine (queue storage entered while the database is still fresh),
// jobs inserted through qel.jobs, and workers that claim them the way each
// engine's workers do.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/pool.h"
#include "queue_storage_support.h"
#include "test_database.h"

namespace qel::admin::test_support {

enum class Engine { Canonical, QueueStorage };

inline std::string engine_name(const ::testing::TestParamInfo<Engine>& info) {
  return info.param == Engine::Canonical ? "Canonical" : "QueueStorage";
}

// How a worker holds a claimed attempt in queue storage.
enum class Hold { Lease, RowReceipt, BatchReceipt };

// A pool of one session, so that the session's round-trip counter counts
// every statement an operation on the pool sends.
struct OneSessionPool {
  explicit OneSessionPool(const std::string& url) {
    db::PoolOptions options;
    options.max_connections = 1;
    auto opened = db::Pool::open(url, options);
    EXPECT_TRUE(opened.ok()) << opened.error().debug();
    if (opened.ok()) pool = std::move(*opened);
  }
  bool ok() const { return pool != nullptr; }
  // The round trips the session has made so far.
  std::uint64_t trips() {
    auto session = pool->acquire();
    EXPECT_TRUE(session.ok());
    return session.ok() ? (*session)->round_trips() : 0;
  }
  std::shared_ptr<db::Pool> pool;
};

// A database prepared for queue storage with a live target runtime, so that
// enter-mixed-transition may run.
inline void prepare_for_mixed(db::Connection& conn) {
  auto r = conn.batch(
      "SELECT qel.storage_prepare('queue_storage', '{\"schema\": \"qel\"}');"
      "INSERT INTO qel.runtime_instances (instance_id, hostname, pid, version, started_at, last_seen_at, "
      "snapshot_interval_ms, healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader, "
      "storage_capability, transition_role) VALUES (gen_random_uuid(), 'test-host', 1, 'test', now(), now(), 1000, "
      "TRUE, TRUE, TRUE, TRUE, FALSE, FALSE, 'queue_storage', 'queue_storage_target')");
  ASSERT_TRUE(r.ok()) << r.error().debug();
}

// A worker claims the oldest available job of `queue` on `on` and holds it
// in `state` (running or waiting_external) with the callback id, if any:
// in the canonical tables, or (`queued`) in the default substrate, claimed
// through claim_ready_runtime and held as `hold` says; without `advance`
// the worker has not yet moved its lane's claim cursor. Returns the job id.
// A lease is written for the attempt just claimed only, as a worker does,
// never for an earlier attempt of the same job.
inline std::int64_t claim_job(db::Executor& on, bool queued, const std::string& queue,
                              const std::string& state = "running",
                              const std::optional<std::string>& callback_id = std::nullopt, Hold hold = Hold::Lease,
                              bool advance = true) {
  const std::string cb = callback_id ? "'" + *callback_id + "'::uuid" : "NULL::uuid";
  auto one = [&](const std::string& sql, const db::Params& params) {
    auto r = on.query_scalar<std::int64_t>(sql, params);
    EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
    return r.ok() ? *r : std::int64_t{0};
  };
  if (!queued) {
    return one(
        "UPDATE qel.jobs_hot SET state = $2::qel.job_state, attempt = attempt + 1, run_lease = run_lease + 1, "
        "attempted_at = now(), heartbeat_at = now(), deadline_at = now() + interval '5 minutes', "
        "callback_id = " + cb + ", callback_timeout_at = CASE WHEN " + cb +
            " IS NULL THEN NULL ELSE now() + interval '1 hour' END "
            "WHERE id = (SELECT min(id) FROM qel.jobs_hot WHERE queue = $1 AND state = 'available') "
            "RETURNING id",
        db::Params().add(queue).add(state));
  }
  const bool row_claims = hold != Hold::BatchReceipt;
  const auto id = one("SELECT job_id FROM qel_test.claim('qel', $1, 1, $2, 0, $3)",
                      db::Params().add(queue).add(row_claims ? 30.0 : 0.0).add(advance));
  if (hold == Hold::Lease) {
    one("WITH lease AS (INSERT INTO qel.leases (lease_slot, lease_generation, ready_slot, ready_generation, job_id, "
        "queue, state, priority, attempt, run_lease, max_attempts, lane_seq, enqueue_shard, attempted_at, "
        "heartbeat_at, deadline_at, callback_id, callback_timeout_at) "
        "SELECT 0, 0, ready_slot, ready_generation, job_id, queue, $2::qel.job_state, priority, attempt, "
        "run_lease, max_attempts, lane_seq, enqueue_shard, claimed_at, now(), now() + interval '5 minutes', " +
            cb + ", CASE WHEN " + cb + " IS NULL THEN NULL ELSE now() + interval '1 hour' END "
            "FROM qel.lease_claims WHERE job_id = $1 AND run_lease = (SELECT max(run_lease) FROM qel.lease_claims "
            "WHERE job_id = $1) RETURNING job_id) SELECT count(*) FROM lease",
        db::Params().add(id).add(state));
  }
  return id;
}

class AdminTest : public ::testing::TestWithParam<Engine> {
 protected:
  void SetUp() override {
    exec(queue_storage::test_support::read_source_file("qel-model/tests/sql/fixtures/worker.sql"));
    if (queued()) {
      auto moved = conn->query_scalar<bool>("SELECT qel.storage_auto_finalize_if_fresh('qel')");
      ASSERT_TRUE(moved.ok()) << moved.error().debug();
      ASSERT_TRUE(*moved);
    }
  }

  bool queued() const { return GetParam() == Engine::QueueStorage; }

  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }

  template <class T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    return queue_storage::test_support::scalar_of<T>(*conn, sql, params);
  }

  std::vector<std::string> rows(const std::string& sql, const db::Params& params = {}) {
    return queue_storage::test_support::text_rows(*conn, sql, params);
  }

  // Inserts one job through qel.jobs; `state` is available, scheduled or
  // retryable (the states a producer can write). Returns its id.
  std::int64_t insert_job(const std::string& queue, const std::string& kind = "k",
                          const std::string& state = "available", const std::string& extra_columns = "",
                          const std::string& extra_values = "") {
    return scalar<std::int64_t>(
        "INSERT INTO qel.jobs (kind, queue, state, run_at" + extra_columns +
            ") VALUES ($1, $2, $3::qel.job_state, CASE WHEN $3 = 'available' THEN now() - interval '1 second' "
            "ELSE now() + interval '1 hour' END" +
            extra_values + ") RETURNING id",
        db::Params().add(kind).add(queue).add(state));
  }

  // claim_job in this test's engine, on `worker` (its own session or open
  // transaction; this test's session by default).
  std::int64_t claim(const std::string& queue, const std::string& state = "running",
                     const std::optional<std::string>& callback_id = std::nullopt, Hold hold = Hold::Lease,
                     db::Executor* worker = nullptr, bool advance = true) {
    return claim_job(worker ? *worker : *conn, queued(), queue, state, callback_id, hold, advance);
  }

  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

}  // namespace qel::admin::test_support
