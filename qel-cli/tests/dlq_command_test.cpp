// The dead-letter commands count what they changed, and only that: a
// count of 0, a row that was not there or a failed command records nothing.
#include <gtest/gtest.h>

#include <mutex>

#include "dlq_command.h"
#include "metrics/metrics.h"
#include "test_database.h"

namespace qel::cli {
namespace {

// Every measurement as "instrument value key=value ...".
class Recorder : public metrics::MeterProvider {
 public:
  // The meter's name is ignored: instruments of different meters append to the same shared list.
  std::shared_ptr<metrics::Meter> meter(std::string_view) override { return std::make_shared<Meter>(lines_); }

  // Emptying the list on reading lets each case see only its own measurements.
  std::vector<std::string> take() {
    std::lock_guard lock(lines_->mu);
    return std::exchange(lines_->taken, {});
  }

 private:
  // Recorder, meters and sinks share ownership of this list, so an instrument that outlives the
  // recorder still has somewhere to write.
  struct Lines {
    std::mutex mu;
    std::vector<std::string> taken;  // guarded by mu
  };
  struct Sink : metrics::InstrumentSink {
    Sink(std::shared_ptr<Lines> to, std::string instrument) : lines(std::move(to)), name(std::move(instrument)) {}
    // Takes unsigned 64-bit values only; std::get throws on another alternative. One retried job
    // of queue mail gives "qel.job.dlq_retried 1 qel.job.queue=mail". The line is built before the
    // lock is taken, so the mutex covers just the append.
    void record(metrics::Measurement value, const metrics::Attributes& attributes) override {
      std::string line = name + " " + std::to_string(std::get<std::uint64_t>(value));
      for (const auto& kv : attributes) line += " " + kv.key + "=" + kv.value;
      std::lock_guard lock(lines->mu);
      lines->taken.push_back(std::move(line));
    }
    std::shared_ptr<Lines> lines;
    std::string name;
  };
  struct Meter : metrics::Meter {
    explicit Meter(std::shared_ptr<Lines> to) : lines(std::move(to)) {}
    std::shared_ptr<metrics::InstrumentSink> create_instrument(const metrics::InstrumentDescriptor& d) override {
      return std::make_shared<Sink>(lines, d.name);
    }
    std::shared_ptr<Lines> lines;
  };
  std::shared_ptr<Lines> lines_ = std::make_shared<Lines>();
};

class DlqCommandMetricsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    metrics::set_global_meter_provider(recorder);
    // Jobs 1 and 2 lie in queue mail, 3 and 4 in queue other; the counts expected below follow
    // from this split. The rows all have kind 'k', so a filter on kind "none" matches nothing.
    exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel'); "
         "INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, original_run_lease) "
         "VALUES (1, 'k', 'mail', 2, 'manual', 1), (2, 'k', 'mail', 2, 'manual', 1), (3, 'k', 'other', 2, "
         "'manual', 1), (4, 'k', 'other', 2, 'manual', 1)");
  }
  void TearDown() override {
    // Detaches the recorder so that later tests in the process do not record into it.
    metrics::set_global_meter_provider(nullptr);
  }

  void exec(const std::string& sql) {
    auto r = conn->batch(sql);
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  // Runs a command with its output captured; returns its exit status (-1
  // for an error).
  int run(const std::function<CommandResult()>& command) {
    ::testing::internal::CaptureStdout();
    // Runs while stdout is captured. gtest allows one capture at a time, so it has to end before
    // the next command starts.
    auto r = command();
    ::testing::internal::GetCapturedStdout();
    return r.ok() ? *r : -1;
  }

  std::shared_ptr<Recorder> recorder = std::make_shared<Recorder>();
  ::qel::testing::TestDatabase db;
  // Declared after db because it connects through it; destruction in reverse order also closes it
  // first.
  std::unique_ptr<db::Connection> conn = db.connect();
  std::optional<std::string> url = db.url();
};

TEST_F(DlqCommandMetricsTest, OnlyChangesAreCounted) {
  using Lines = std::vector<std::string>;
  DlqBulkOptions nothing;
  nothing.kind = "none";
  DlqBulkOptions other;
  other.queue = "other";
  DlqBulkOptions mail;
  mail.queue = "mail";
  DlqMoveOptions move_none;
  move_none.all = true;
  struct Case {
    std::string name;
    std::function<CommandResult()> command;
    int status;
    Lines recorded;
  };
  // The cases share the seeded rows, so their order matters: the retry removes row 1, the bulk
  // retry rows 3 and 4, and the purge of mail then finds only row 2 and counts 1. The last case
  // gives neither a filter nor all, and is expected to end in an error.
  const std::vector<Case> cases = {
      {"retry of a missing row", [&] { return run_dlq_retry(9, url); }, 0, {}},
      {"retry", [&] { return run_dlq_retry(1, url); }, 0, {"qel.job.dlq_retried 1 qel.job.queue=mail"}},
      {"bulk retry of nothing", [&] { return run_dlq_retry_bulk(nothing, url); }, 0, {}},
      {"bulk retry", [&] { return run_dlq_retry_bulk(other, url); }, 0, {"qel.job.dlq_retried 2 qel.job.queue=other"}},
      {"move of nothing", [&] { return run_dlq_move(move_none, url); }, 0, {}},
      {"purge of nothing", [&] { return run_dlq_purge(nothing, url); }, 0, {}},
      {"purge", [&] { return run_dlq_purge(mail, url); }, 0, {"qel.job.dlq_purged 1 qel.job.queue=mail"}},
      {"refused purge", [&] { return run_dlq_purge({}, url); }, -1, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(run(c.command), c.status) << c.name;
    EXPECT_EQ(recorder->take(), c.recorded) << c.name;
  }
  // Without the backend row the purge is expected to fail even though it has both a queue and all
  // set, and a failure must leave no measurement.
  exec("DELETE FROM qel.runtime_storage_backends");
  mail.all = true;
  EXPECT_EQ(run([&] { return run_dlq_purge(mail, url); }), -1);
  EXPECT_EQ(recorder->take(), Lines{});
}

}  // namespace
}  // namespace qel::cli
