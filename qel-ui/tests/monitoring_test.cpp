// The health checks and /metrics without a database: the text format the
// registry writes, and HTTP counts whose labels stay within the route table
// whatever paths and methods clients send.
#include <gtest/gtest.h>

#include <future>
#include <limits>
#include <set>
#include <sstream>

#include "handlers/figures.h"
#include "handlers/monitoring.h"
#include "metrics/prometheus.h"
#include "router.h"
#include "state.h"

namespace qel::ui {
namespace {

using metrics::InstrumentDescriptor;
using metrics::InstrumentKind;
using metrics::ValueType;

// Compares the whole text the registry writes, so the order of families and samples counts as much
// as the values. Families come in the order they were created, and the one that never records
// leaves neither a HELP nor a TYPE line.
TEST(PrometheusText, FamiliesAreNamedByConventionAndEscaped) {
  metrics::PrometheusRegistry registry;
  // The unit in braces adds nothing to the name, while being a counter adds `_total`:
  // `qel.job.dlq_moved` becomes `qel_job_dlq_moved_total`. The description holds a newline and a
  // backslash because HELP text needs both escaped. It is also the description that is kept when
  // the family is created again further down with a different one.
  auto counter = metrics::Counter<std::uint64_t>(registry.create_instrument(
      {"qel.job.dlq_moved", "Jobs moved\nin \\ out", "{job}", InstrumentKind::Counter, ValueType::UInt64, {}}));
  auto gauge = metrics::Gauge<std::int64_t>(registry.create_instrument(
      {"qel.queue.depth", "Depth", "{job}", InstrumentKind::Gauge, ValueType::Int64, {}}));
  // The bounds are given out of order, 1 before 0.5, and the expected text has them ascending. The
  // cumulative bucket counts make sense only in that order. The `+Inf` bucket is not among the
  // bounds and is added by the registry.
  auto histogram = metrics::Histogram<double>(registry.create_instrument(
      {"qel.http.request.duration", "Took", "s", InstrumentKind::Histogram, ValueType::Double, {1, 0.5}}));
  // Never recorded: not written at all.
  registry.create_instrument({"qel.unused", "Unused", "{x}", InstrumentKind::Counter, ValueType::UInt64, {}});
  // Created again under the same name: the same family.
  auto again = metrics::Counter<std::uint64_t>(registry.create_instrument(
      {"qel.job.dlq_moved", "Jobs moved", "{job}", InstrumentKind::Counter, ValueType::UInt64, {}}));

  // The value holds a quote, a backslash and a newline, the three characters a label value must
  // escape.
  counter.add(2, {{"qel.job.queue", "a\"b\\c\nd"}, {"qel.dlq.reason", "poison"}});
  // The same labels in the other order, recorded through the second handle, must land on the same
  // sample: 2 + 1 gives the single value 3 below. Were order part of the identity, the text would
  // hold two samples with the same name and labels.
  again.add(1, {{"qel.dlq.reason", "poison"}, {"qel.job.queue", "a\"b\\c\nd"}});
  gauge.record(5);
  // A gauge keeps the last value rather than a sum, so 5 followed by -3 is written as -3.
  gauge.record(-3);
  // Buckets are cumulative and include their bound: 0.25 and 0.5 give 2 under `le="0.5"`, 0.75
  // makes it 3 under `le="1"`, and 3.0 counts only under `+Inf`, which is 4. These values are
  // exact in binary, so their sum prints as 4.5 without rounding noise.
  for (double v : {0.25, 0.5, 0.75, 3.0}) histogram.record(v, {{"route", "/x"}});

  std::string text;
  metrics::TextFormat out(text);
  registry.write(out);
  EXPECT_EQ(text,
            "# HELP qel_job_dlq_moved_total Jobs moved\\nin \\\\ out\n"
            "# TYPE qel_job_dlq_moved_total counter\n"
            "qel_job_dlq_moved_total{queue=\"a\\\"b\\\\c\\nd\",reason=\"poison\"} 3\n"
            "# HELP qel_queue_depth Depth\n"
            "# TYPE qel_queue_depth gauge\n"
            "qel_queue_depth -3\n"
            "# HELP qel_http_request_duration_seconds Took\n"
            "# TYPE qel_http_request_duration_seconds histogram\n"
            "qel_http_request_duration_seconds_bucket{route=\"/x\",le=\"0.5\"} 2\n"
            "qel_http_request_duration_seconds_bucket{route=\"/x\",le=\"1\"} 3\n"
            "qel_http_request_duration_seconds_bucket{route=\"/x\",le=\"+Inf\"} 4\n"
            "qel_http_request_duration_seconds_sum{route=\"/x\"} 4.5\n"
            "qel_http_request_duration_seconds_count{route=\"/x\"} 4\n");
}

// The figures a scrape exports of the dashboard's reads, written from the
// values the reads' answers are made of: a queue without a lag, or with one
// that is not finite (null in the answer), has no age sample; live runtime
// instances are those not stale; an unprepared engine is an empty label.
TEST(DashboardFigures, AreWrittenFromTheReadsValues) {
  admin::QueueOverview mail;
  mail.queue = "mail";
  mail.available = 3;
  mail.failed = 1;
  mail.completed_last_hour = 7;
  mail.lag_seconds = 2.5;
  // A copy of `mail`, so the two later queues differ from it only in name, lag and the paused
  // flag. A missing age sample can then be put down to the lag alone.
  admin::QueueOverview idle = mail;
  idle.queue = "idle";
  idle.lag_seconds = std::nullopt;
  idle.paused = true;
  admin::QueueOverview odd = mail;
  odd.queue = "odd";
  odd.lag_seconds = std::numeric_limits<double>::infinity();
  const auto queues = figures::queues({mail, idle, odd});
  EXPECT_NE(queues.find("qel_jobs{queue=\"mail\",state=\"available\"} 3\n"), std::string::npos) << queues;
  EXPECT_NE(queues.find("qel_queue_oldest_available_age_seconds{queue=\"mail\"} 2.5\n"), std::string::npos);
  // The text searched for stops before the value, so an age sample of any value for this queue
  // fails the test, not just a particular one.
  EXPECT_EQ(queues.find("qel_queue_oldest_available_age_seconds{queue=\"idle\"}"), std::string::npos);
  EXPECT_EQ(queues.find("qel_queue_oldest_available_age_seconds{queue=\"odd\"}"), std::string::npos);
  EXPECT_NE(queues.find("qel_queue_paused{queue=\"idle\"} 1\n"), std::string::npos);

  // Rows are written in the order given, one sample each, under a single HELP and TYPE pair.
  EXPECT_EQ(figures::job_counts({{JobState::Available, 4}, {JobState::Failed, 2}}),
            "# HELP qel_jobs_all_queues Jobs in each state over all queues\n"
            "# TYPE qel_jobs_all_queues gauge\n"
            "qel_jobs_all_queues{state=\"available\"} 4\n"
            "qel_jobs_all_queues{state=\"failed\"} 2\n");
  // No rows: the family is left out.
  EXPECT_EQ(figures::dlq_depth({}), "");
  EXPECT_EQ(figures::dlq_depth({{"mail", 6}}),
            "# HELP qel_dlq_depth Dead-letter entries by queue\n# TYPE qel_dlq_depth gauge\n"
            "qel_dlq_depth{queue=\"mail\"} 6\n");

  // Three instances of which one is stale must come out as live 2 and stale 1. The live figure is
  // not a field of its own name in the overview.
  admin::RuntimeOverview runtime;
  runtime.instances.resize(3);
  runtime.stale_instances = 1;
  runtime.healthy_instances = 2;
  runtime.leader_instances = 1;
  const auto instances = figures::runtime(runtime);
  EXPECT_NE(instances.find("qel_runtime_instances{status=\"live\"} 2\n"), std::string::npos) << instances;
  EXPECT_NE(instances.find("qel_runtime_instances{status=\"stale\"} 1\n"), std::string::npos);

  storage::StorageStatusReport report;
  report.state = "canonical";
  report.current_engine = report.active_engine = "canonical";
  report.transition_epoch = 3;
  report.can_finalize = true;
  const auto transition = figures::storage(report);
  EXPECT_NE(transition.find("qel_storage_transition_info{state=\"canonical\",current_engine=\"canonical\","
                            "active_engine=\"canonical\",prepared_engine=\"\"} 1\n"),
            std::string::npos)
      << transition;
  EXPECT_NE(transition.find("qel_storage_transition_epoch 3\n"), std::string::npos);
  // A step that is not ready is written as 0 instead of being left out, so its series exists
  // before the step becomes possible. This report sets only `can_finalize`, hence 0 here and 1 for
  // `finalize`.
  EXPECT_NE(transition.find("qel_storage_transition_ready{step=\"enter_mixed_transition\"} 0\n"), std::string::npos);
  EXPECT_NE(transition.find("qel_storage_transition_ready{step=\"finalize\"} 1\n"), std::string::npos);
}

TEST(PrometheusText, NamesAndLabelsHoldOnlyWhatTheFormatAllows) {
  // A label is the part of the key after its last dot, with each character the format forbids
  // turned into an underscore. A leading digit is replaced, not prefixed, so `9lives` becomes
  // `_lives`, and an empty key still has to give a usable name, `_`.
  const std::pair<const char*, const char*> labels[] = {
      {"qel.job.queue", "queue"}, {"reason", "reason"}, {"qel.a-b", "a_b"}, {"qel.9lives", "_lives"}, {"", "_"}};
  for (const auto& [key, label] : labels) EXPECT_EQ(metrics::prometheus_label(key), label) << key;
  // The unit `s` appends `_seconds` unless the name already ends that way, as the next case shows.
  // A unit in braces appends nothing.
  EXPECT_EQ(metrics::prometheus_name({"qel.job.duration", "", "s", {}, {}, {}}), "qel_job_duration_seconds");
  EXPECT_EQ(metrics::prometheus_name({"qel.wait_seconds", "", "s", {}, {}, {}}), "qel_wait_seconds");
  EXPECT_EQ(metrics::prometheus_name({"qel.job.inserted", "", "{job}", {}, {}, {}}), "qel_job_inserted");
}

// The value of every sample of `family` by its label text.
std::map<std::string, std::string> samples(const std::string& text, const std::string& family) {
  std::map<std::string, std::string> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    // Requiring the brace right after the name keeps out the HELP and TYPE lines and longer names
    // such as the `_bucket` series of the same histogram. Samples without labels are skipped too.
    if (!line.starts_with(family + "{")) continue;
    // The last space is the one before the value. Searching from the front would break on a label
    // value that holds a space: `f{a="b c"} 3` has to give `{a="b c"}` and `3`.
    const auto space = line.rfind(' ');
    out[line.substr(family.size(), space - family.size())] = line.substr(space + 1);
  }
  return out;
}

class MonitoringRoutes : public ::testing::Test {
 protected:
  // Takes a request through both steps of the router. `admit` may answer by itself, and then
  // `handle` must not run; otherwise what it admitted is handed on together with the request. The
  // promise is a local captured by reference, so waiting on its future before returning is what
  // keeps it alive for the callback.
  Response call(const Router& router, std::string method, std::string target, HeaderList headers = {}) {
    Request request{std::move(method), std::move(target), std::move(headers), {}};
    auto admitted = router.admit(request);
    if (admitted.answer) return *admitted.answer;
    std::promise<Response> answer;
    router.handle(std::move(request), std::move(admitted), [&](Response r) { answer.set_value(std::move(r)); });
    return answer.get_future().get();
  }

  Router router(RouterOptions options, std::optional<HostGuard> hosts = std::nullopt) {
    // The null pool is what makes `/readyz` fail in these tests, while `/healthz` and `/metrics`
    // answer without one.
    auto state = AppState::create(nullptr, true, std::chrono::milliseconds(0), std::nullopt, false);
    return Router(std::move(state), monitoring_routes(false), options, std::move(hosts));
  }
};

TEST_F(MonitoringRoutes, HttpCountsAreLabelledByRoutePatternWhateverTheClientSends) {
  RouterOptions options;
  options.frontend_fallback = true;
  auto r = router(options);
  EXPECT_EQ(call(r, "GET", "/healthz").body, R"({"status":"ok"})");
  EXPECT_EQ(call(r, "HEAD", "/healthz").status, 200u);
  EXPECT_EQ(call(r, "POST", "/healthz").status, 405u);
  // Odd numbers send GET and even ones BREW, 25 of each, to 50 different paths. They must end up
  // in two samples: the fallback answers under the route label `frontend`, and a method the labels
  // do not know is written as `other`.
  for (int i = 0; i < 50; ++i) {
    call(r, i % 2 ? "GET" : "BREW", "/no/such/path/" + std::to_string(i) + "?x=" + std::to_string(i));
  }
  // Without a pool the readiness check fails, and says why.
  auto ready = call(r, "GET", "/readyz");
  EXPECT_EQ(ready.status, 503u);
  EXPECT_EQ(ready.body, R"({"error":"database unavailable: no database pool"})");

  auto scraped = call(r, "GET", "/metrics");
  ASSERT_EQ(scraped.status, 200u);
  EXPECT_EQ(scraped.header("content-type"), "text/plain; version=0.0.4; charset=utf-8");
  // The comparison is exact, so it also shows that the scrape does not count itself: there is no
  // `/metrics` entry. HEAD keeps its own method label though it is served by the GET route, and a
  // 405 is still counted under the pattern its path matched.
  const std::map<std::string, std::string> expected = {
      {R"({method="GET",route="/healthz",status="200"})", "1"},
      {R"({method="HEAD",route="/healthz",status="200"})", "1"},
      {R"({method="POST",route="/healthz",status="405"})", "1"},
      {R"({method="GET",route="/readyz",status="503"})", "1"},
      {R"({method="GET",route="frontend",status="200"})", "25"},
      {R"({method="other",route="frontend",status="200"})", "25"},
  };
  EXPECT_EQ(samples(scraped.body, "qel_http_requests_total"), expected);
  // One duration series for each of the six label sets above.
  EXPECT_EQ(samples(scraped.body, "qel_http_request_duration_seconds_count").size(), 6u);
  EXPECT_NE(scraped.body.find("# TYPE qel_http_request_duration_seconds histogram\n"), std::string::npos);
}

TEST_F(MonitoringRoutes, WithoutAFallbackUnmatchedPathsShareOneLabel) {
  auto r = router(RouterOptions{});
  EXPECT_EQ(call(r, "GET", "/a").status, 404u);
  EXPECT_EQ(call(r, "GET", "/b/c").status, 404u);
  auto counts = samples(call(r, "GET", "/metrics").body, "qel_http_requests_total");
  // `at` throws when the sample is missing, which fails the test as well. Neither path may appear
  // as a label of its own: `/a` and `/b/c` together make 2.
  EXPECT_EQ(counts.at(R"({method="GET",route="unmatched",status="404"})"), "2");
}

TEST_F(MonitoringRoutes, HealthChecksAnswerUnderAnyHostAndMetricsOnlyUnderAllowedOnes) {
  auto policy = HostPolicy::restricted("127.0.0.1", {"qel.example"});
  ASSERT_TRUE(policy);
  // The exempt patterns let the health checks past the guard, whatever Host a probe sends.
  auto r = router(RouterOptions{}, HostGuard{*policy, host_exempt_patterns()});
  struct Case {
    const char* target;
    HeaderList headers;
    unsigned status;
  };
  const Case cases[] = {
      {"/healthz", {{"host", "lb.internal:8080"}}, 200},
      {"/healthz", {}, 200},
      {"/healthz", {{"host", "a"}, {"host", "b"}}, 200},
      {"/readyz", {{"host", "10.0.0.7"}}, 503},
      {"/metrics", {{"host", "qel.example"}}, 200},
      {"/metrics", {{"host", "127.0.0.1:9090"}}, 200},
      {"/metrics", {{"host", "evil.example"}}, 400},
  };
  for (const auto& c : cases) {
    // The target alone would not tell the cases apart, so the first Host value is added to the
    // trace. One case has no headers at all, hence the check before indexing.
    SCOPED_TRACE(std::string(c.target) + " " + (c.headers.empty() ? "" : c.headers[0].second));
    EXPECT_EQ(call(r, "GET", c.target, c.headers).status, c.status);
  }
}

}  // namespace
}  // namespace qel::ui
