// Shared set-up of the queue-storage tests: a fresh migrated database (whose
// default substrate is qel) with the worker fixtures loaded, an executor
// that records the statements it runs, and builders of test records.
#pragma once

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "db/connection.h"
#include "db/transaction.h"
#include "queue_storage/internal/queue_storage.h"
#include "test_database.h"

namespace qel::queue_storage::test_support {

// Runs every statement on a real session and keeps its text, so a test can
// tell which statements an operation sent.
class RecordingExecutor final : public db::Executor {
 public:
  explicit RecordingExecutor(db::Executor& inner) : inner_(inner) {}
  using Executor::execute;
  using Executor::query;
  db::DbResult<db::QueryResult> query(std::string_view sql, const db::Params& params) override {
    record(sql, params);
    return inner_.query(sql, params);
  }
  db::DbResult<std::uint64_t> execute(std::string_view sql, const db::Params& params) override {
    record(sql, params);
    return inner_.execute(sql, params);
  }
  db::DbResult<std::uint64_t> copy_from(std::string_view sql, const CopyFill& fill) override {
    record(sql, {});
    return inner_.copy_from(sql, fill);
  }
  db::Connection& session() override { return inner_.session(); }

  // How many recorded statements contain `fragment`.
  size_t count(std::string_view fragment) const {
    size_t n = 0;
    for (const auto& s : statements) n += s.find(fragment) != std::string::npos;
    return n;
  }

  std::vector<std::string> statements;
  // The first parameter of each statement, as sent ("" when none or NULL).
  std::vector<std::string> first_params;

 private:
  void record(std::string_view sql, const db::Params& params) {
    statements.emplace_back(sql);
    first_params.push_back(params.empty() ? std::string() : params.items()[0].text.value_or(""));
  }
  db::Executor& inner_;
};

inline std::string read_source_file(const std::string& relative) {
  std::ifstream in(std::string(QEL_SOURCE_DIR) + "/" + relative);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// One value of a query; a failure fails the test and reads as T{}.
template <class T>
T scalar_of(db::Executor& on, const std::string& sql, const db::Params& params = {}) {
  auto r = on.query_scalar<T>(sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
  return r.ok() ? std::move(r).value() : T{};
}

// The rows of a query as text, one line per row, columns separated by |.
inline std::vector<std::string> text_rows(db::Executor& on, const std::string& sql, const db::Params& params = {}) {
  std::vector<std::string> out;
  auto r = on.query(sql, params);
  EXPECT_TRUE(r.ok()) << sql << ": " << (r.ok() ? "" : r.error().debug());
  if (!r.ok()) return out;
  for (int i = 0; i < r->rows(); ++i) {
    std::string line;
    for (int c = 0; c < r->columns(); ++c) {
      if (c) line += '|';
      line += r->is_null(i, c) ? std::string("NULL") : std::string(r->text(i, c));
    }
    out.push_back(line);
  }
  return out;
}

class QueueStorageTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto loaded = conn->batch(read_source_file("qel-model/tests/sql/fixtures/worker.sql"));
    ASSERT_TRUE(loaded.ok()) << loaded.error().debug();
  }

  QueueStorage handle(QueueStorageConfig config = {}) {
    auto h = QueueStorage::create(std::move(config));
    EXPECT_TRUE(h.ok()) << h.error().debug();
    return std::move(h).value();
  }

  template <class T>
  T scalar(const std::string& sql, const db::Params& params = {}) {
    return scalar_of<T>(*conn, sql, params);
  }

  // The rows of a query as text, one line per row, columns separated by |.
  std::vector<std::string> rows(const std::string& sql, const db::Params& params = {}) {
    return text_rows(*conn, sql, params);
  }

  // Enqueues jobs leaving the failed state, and commits.
  void enqueue(QueueStorage& h, std::vector<NewReadyEntry> jobs) {
    auto tx = db::Transaction::begin(*conn);
    ASSERT_TRUE(tx.ok());
    auto n = h.enqueue_jobs(*tx, std::move(jobs), JobState::Failed);
    ASSERT_TRUE(n.ok()) << n.error().debug();
    ASSERT_TRUE(tx->commit().ok());
  }

  // The ready row of a job, as cancelling reads it.
  ReadyEntry ready_entry(std::int64_t job_id, const std::string& schema = "qel") {
    auto r = conn->query(
        "SELECT ready_slot, ready_generation, job_id, kind, queue, args, priority, attempt, run_lease, "
        "max_attempts, lane_seq, enqueue_shard, run_at, attempted_at, created_at, unique_key, "
        "unique_states, COALESCE(payload, '{}'::jsonb) AS payload FROM \"" +
            schema + "\".ready_entries WHERE job_id = $1",
        db::Params().add(job_id));
    EXPECT_TRUE(r.ok()) << r.error().debug();
    auto row = r->first();
    EXPECT_TRUE(row.ok()) << "no ready row for job " << job_id;
    auto e = ReadyEntry::from_row(*row);
    EXPECT_TRUE(e.ok()) << e.error().debug();
    return std::move(e).value();
  }

  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << sql << ": " << r.error().debug();
  }

  ::qel::testing::TestDatabase db;
  std::unique_ptr<db::Connection> conn = db.connect();
};

inline RawJson json(std::string_view text) {
  auto parsed = RawJson::parse(text);
  EXPECT_TRUE(parsed.ok()) << text;
  return parsed.ok() ? std::move(parsed).value() : RawJson();
}

// A job of `queue` and `priority` due at `run_at`, with an id of its own.
inline NewReadyEntry new_job(std::int64_t job_id, std::string queue, std::int16_t priority = 2,
                             Timestamp run_at = Timestamp(std::chrono::seconds(1'900'000'000))) {
  NewReadyEntry e;
  e.job_id = job_id;
  e.kind = "test_job";
  e.queue = std::move(queue);
  e.args = json(R"({"n":)" + std::to_string(job_id) + "}");
  e.priority = priority;
  e.max_attempts = 25;
  e.run_at = run_at;
  e.created_at = run_at;
  e.payload = RawJson::from(Json::object());
  return e;
}

// The terminal row of a ready job's next attempt.
inline DoneEntry done_from(const ReadyEntry& r, JobState state, Timestamp finalized_at) {
  DoneEntry d;
  d.ready_slot = r.ready_slot;
  d.ready_generation = r.ready_generation;
  d.job_id = r.job_id;
  d.kind = r.kind;
  d.queue = r.queue;
  d.args = r.args;
  d.state = state;
  d.priority = r.priority;
  d.attempt = static_cast<std::int16_t>(r.attempt + 1);
  d.run_lease = r.run_lease + 1;
  d.max_attempts = r.max_attempts;
  d.lane_seq = r.lane_seq;
  d.enqueue_shard = r.enqueue_shard;
  d.run_at = r.run_at;
  d.attempted_at = r.run_at;
  d.finalized_at = finalized_at;
  d.created_at = r.created_at;
  d.unique_key = r.unique_key;
  d.unique_states = r.unique_states;
  d.payload = r.payload;
  return d;
}

}  // namespace qel::queue_storage::test_support
