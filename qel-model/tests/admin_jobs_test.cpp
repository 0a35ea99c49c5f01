// Job reads, dumps, retry and cancel, drain and counts, in both engines,
// from one table of cases where the behaviour is the same, with workers
// that claim jobs the way each engine's workers do.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <set>
#include <thread>

#include "admin/bulk_job_actions.h"
#include "admin/complete_external.h"
#include "admin/job_actions.h"
#include "admin/job_dump.h"
#include "admin/job_reads.h"
#include "admin/queues.h"
#include "admin_support.h"

// Filters are written with designated initializers naming only the fields
// a case sets.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace qel::admin {
namespace {

using test_support::AdminTest;
using test_support::Engine;
using test_support::Hold;

template <class T>
std::string error_of(const ModelResult<T>& r) {
  return r.ok() ? "ok" : r.error().debug();
}

std::vector<std::int64_t> ids_of(const std::vector<JobRow>& jobs) {
  std::vector<std::int64_t> out;
  for (const auto& j : jobs) out.push_back(j.id);
  return out;
}

class AdminJobsTest : public AdminTest {
 protected:
  void SetUp() override {
    AdminTest::SetUp();
    auto r = listener->execute("LISTEN \"qel:cancel\"");
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  std::vector<std::int64_t> insert_jobs(int n, const std::string& queue = "q", const std::string& tags = "{}") {
    std::vector<std::int64_t> ids;
    for (int i = 0; i < n; ++i) ids.push_back(insert_job(queue, "k", "available", ", tags", ", '" + tags + "'::text[]"));
    return ids;
  }

  std::vector<std::int64_t> list(ListJobsFilter f) {
    auto r = list_jobs(db.pool(), f);
    EXPECT_TRUE(r.ok()) << error_of(r);
    return r.ok() ? ids_of(*r) : std::vector<std::int64_t>{};
  }

  std::vector<std::string> cancel_notifications() {
    EXPECT_TRUE(listener->query("SELECT 1").ok());
    std::vector<std::string> out;
    for (auto& n : listener->take_notifications()) out.push_back(n.payload);
    return out;
  }

  std::string state_of(std::int64_t id) {
    auto r = get_job(db.pool(), id);
    return r.ok() ? std::string(job_state::as_str(r->state)) : r.error().debug();
  }

  std::unique_ptr<db::Connection> listener = db.connect();
  std::unique_ptr<db::Connection> worker = db.connect();
};

TEST_P(AdminJobsTest, ListOrderLimitsAndPaging) {
  const auto ids = insert_jobs(5);
  EXPECT_EQ(list({.limit = 2}), (std::vector<std::int64_t>{ids[4], ids[3]}));
  EXPECT_EQ(list({.queue = "q"}).size(), 5u);
  EXPECT_TRUE(list({.queue = "Q"}).empty());
  // A list read never fails on its limit: canonical reads no rows below 1,
  // queue storage reads at least one.
  for (const std::int64_t limit : {std::int64_t{0}, std::int64_t{-1}, std::numeric_limits<std::int64_t>::min()}) {
    EXPECT_EQ(list({.limit = limit}).size(), queued() ? 1u : 0u) << limit;
  }
  // Paging by the last id returned reaches every job once.
  std::vector<std::int64_t> seen;
  std::optional<std::int64_t> before;
  while (true) {
    auto page = list({.before_id = before, .limit = 2});
    if (page.empty()) break;
    seen.insert(seen.end(), page.begin(), page.end());
    before = page.back();
  }
  EXPECT_EQ(seen, (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1], ids[0]}));
  EXPECT_TRUE(list({.before_id = ids[0]}).empty());
  // Limits between the page sizes a plain page is read with are cut to
  // exactly their size, with and without a cursor.
  EXPECT_EQ(list({.limit = 3}), (std::vector<std::int64_t>{ids[4], ids[3], ids[2]}));
  EXPECT_EQ(list({.limit = 4}), (std::vector<std::int64_t>{ids[4], ids[3], ids[2], ids[1]}));
  EXPECT_EQ(list({.limit = 6}).size(), 5u);
  EXPECT_EQ(list({.before_id = ids[4], .limit = 3}), (std::vector<std::int64_t>{ids[3], ids[2], ids[1]}));
  EXPECT_EQ(list({.before_id = ids[3], .limit = 999}), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
}

TEST_P(AdminJobsTest, TagFilterReachesOldJobs) {
  const auto tagged = insert_jobs(3, "q", "{old,x}");
  insert_jobs(30, "q", "{}");
  EXPECT_EQ(list({.limit = 2, .tag = "old"}), (std::vector<std::int64_t>{tagged[2], tagged[1]}));
  EXPECT_EQ(list({.tag = "ol"}).size(), 0u);
}

// A limit of 1 reads candidates three at a time (ten with a tag), so these
// pages end and begin at batch boundaries: matches sit on the last and the
// first id of neighbouring batches, and cancelled jobs leave two rows each.
TEST_P(AdminJobsTest, PagesAcrossCandidateBatches) {
  std::vector<std::int64_t> ids;
  const std::set<int> matching = {9, 8, 6, 5, 0}, tagged = {1, 0};
  for (int i = 0; i < 12; ++i) {
    ids.push_back(insert_job("b", matching.contains(i) ? "m" : "other", "available", ", tags",
                             tagged.contains(i) ? ", '{t}'::text[]" : ", '{}'::text[]"));
  }
  for (const int i : {10, 8, 3}) {
    auto cancelled = cancel_job(db.pool(), ids[i]);
    ASSERT_TRUE(cancelled.ok()) << error_of(cancelled);
  }
  auto at = [&](std::initializer_list<int> positions) {
    std::vector<std::int64_t> out;
    for (const int i : positions) out.push_back(ids[i]);
    return out;
  };
  // Every page of `limit`, following the last id, until an empty one.
  auto pages = [&](ListJobsFilter f) {
    std::vector<std::int64_t> seen;
    while (true) {
      const auto page = list(f);
      if (page.empty() || seen.size() > ids.size()) break;
      seen.insert(seen.end(), page.begin(), page.end());
      f.before_id = page.back();
    }
    return seen;
  };
  struct Case {
    std::string name;
    ListJobsFilter filter;
    std::vector<std::int64_t> expected;
  };
  const std::vector<Case> cases = {
      {"kind", {.limit = 1, .kind = "m"}, at({9, 8, 6, 5, 0})},
      {"kind, two a page", {.limit = 2, .kind = "m"}, at({9, 8, 6, 5, 0})},
      {"kind and state", {.limit = 1, .kind = "m", .state = JobState::Available}, at({9, 6, 5, 0})},
      {"state of a second row", {.limit = 1, .state = JobState::Cancelled}, at({10, 8, 3})},
      {"queue", {.limit = 4, .queue = "b"}, at({11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0})},
      {"tag", {.limit = 1, .tag = "t"}, at({1, 0})},
      {"nothing", {.limit = 1, .kind = "m", .state = JobState::Running}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pages(c.filter), c.expected) << c.name;
    const auto first = list(c.filter);
    EXPECT_EQ(first, std::vector<std::int64_t>(c.expected.begin(),
                                               c.expected.begin() + std::min<std::size_t>(
                                                                        c.expected.size(), *c.filter.limit)))
        << c.name;
  }
  EXPECT_EQ(list({.before_id = ids[9], .limit = 2, .kind = "m"}), at({8, 6}));
}

// Searches by arguments, last error and creation time, each tested on a
// bounded window of the newest jobs: a full page continues below its last
// job, a short one below where its window stopped, and following either
// reaches every match once.
TEST_P(AdminJobsTest, SearchesArgumentsErrorsAndTimeWithinABoundedWindow) {
  // A job that failed through its callback with `error`, its attempts used up.
  int callbacks = 0;
  auto failed = [&](const std::string& args, const std::string& error) {
    const std::string queue = "fail" + std::to_string(++callbacks);
    insert_job(queue, "k", "available", ", args, max_attempts", ", '" + args + "'::jsonb, 1");
    const std::string callback = fmt::format("aaaaaaaa-0000-4000-8000-{:012}", callbacks);
    const auto id = claim(queue, "waiting_external", callback);
    auto out = fail_external(db.pool(), db::PgType<db::Uuid>::decode(callback).value(), error);
    EXPECT_TRUE(out.ok()) << error_of(out);
    return id;
  };
  auto with_args = [&](const std::string& args) {
    return insert_job("s", "k", "available", ", args", ", '" + args + "'::jsonb");
  };
  const std::int64_t number = with_args(R"({"user_id": 42, "tags": ["a", "b"], "n": 1.0})");
  const std::int64_t text = with_args(R"({"user_id": "42"})");
  const std::int64_t smtp = failed(R"({"user_id": 42, "to": {"host": "mx", "port": 25}})", "smtp: 50% sent, then EOF");
  const std::int64_t boom = failed("{}", "Boom");
  for (int i = 0; i < 5; ++i) with_args("{}");
  const Timestamp past = parse_rfc3339("2000-01-01T00:00:00Z").value();
  const Timestamp future = parse_rfc3339("2999-01-01T00:00:00Z").value();
  const std::vector<std::int64_t> everything = list({.limit = 100});
  ASSERT_EQ(everything.size(), 9u);

  // Every page of the search, following the last job of a full page or
  // where a short page's window stopped, and how many requests it took.
  auto search = [&](ListJobsFilter f) {
    std::vector<std::int64_t> seen;
    int requests = 0;
    while (requests < 100) {
      ++requests;
      auto page = search_job_views(db.pool(), f);
      EXPECT_TRUE(page.ok()) << error_of(page);
      if (!page.ok()) break;
      for (const auto& view : page->jobs) seen.push_back(view.job.id);
      const bool full = static_cast<std::int64_t>(page->jobs.size()) == f.limit.value_or(kDefaultListLimit);
      EXPECT_FALSE(full && page->resume_before_id) << "a full page continues below its last job";
      if (full) {
        f.before_id = page->jobs.back().job.id;
      } else if (page->resume_before_id) {
        EXPECT_TRUE(!f.before_id || *page->resume_before_id < *f.before_id);
        f.before_id = page->resume_before_id;
      } else {
        break;
      }
    }
    return std::pair{seen, requests};
  };
  struct Case {
    const char* name;
    ListJobsFilter filter;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"a number matches the number only", {.args = Json::parse(R"({"user_id": 42})")}, {smtp, number}},
      {"a text matches the text only", {.args = Json::parse(R"({"user_id": "42"})")}, {text}},
      {"an array element", {.args = Json::parse(R"({"tags": ["b"]})")}, {number}},
      {"a number of another form", {.args = Json::parse(R"({"n": 1})")}, {number}},
      {"a nested object, in part", {.args = Json::parse(R"({"to": {"port": 25}})")}, {smtp}},
      {"a member missing", {.args = Json::parse(R"({"user_id": 42, "absent": null})")}, {}},
      {"arguments and state", {.state = JobState::Failed, .args = Json::parse(R"({"user_id": 42})")}, {smtp}},
      {"error text as written, wildcards and all", {.error = "50% sent"}, {smtp}},
      {"error text with its case", {.error = "Boom"}, {boom}},
      {"error text of another case", {.error = "boom"}, {}},
      {"error and queue", {.queue = "fail2", .error = "o"}, {boom}},
      {"since long ago", {.limit = 20, .since = past}, everything},
      {"until far ahead, two a page", {.limit = 2, .kind = "k", .until = future}, everything},
      {"since far ahead", {.since = future}, {}},
      {"until long ago", {.until = past}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto& expected = c.expected;
    EXPECT_EQ(search(c.filter).first, expected);
    // A window of two jobs finds the same jobs over more requests, each
    // examining at most two of the jobs that pass the plain filters.
    ListJobsFilter narrow = c.filter;
    narrow.scan_rows = 2;
    const auto [seen, requests] = search(narrow);
    EXPECT_EQ(seen, expected);
    if (!c.filter.state && !c.filter.queue) {
      EXPECT_GE(requests, 4);
    }
  }
  // A window that ran out says where it stopped; one that reached the
  // oldest job does not.
  auto first = search_job_views(db.pool(), {.error = "Boom", .scan_rows = 3});
  ASSERT_TRUE(first.ok()) << error_of(first);
  EXPECT_TRUE(first->jobs.empty());
  EXPECT_EQ(first->resume_before_id, everything[2]);
  auto rest = search_job_views(db.pool(), {.before_id = everything[2], .error = "Boom"});
  ASSERT_TRUE(rest.ok()) << error_of(rest);
  ASSERT_EQ(rest->jobs.size(), 1u);
  EXPECT_EQ(rest->jobs[0].job.id, boom);
  EXPECT_EQ(rest->jobs[0].job.state, JobState::Failed);
  EXPECT_FALSE(rest->resume_before_id);
}

TEST(JsonContainmentTest, FollowsTheDatabasesContainment) {
  struct Case {
    const char* have;
    const char* want;
    bool contains;
  };
  const Case cases[] = {
      {R"({"a": 1, "b": 2})", R"({"a": 1})", true},    {R"({"a": 1})", R"({"a": "1"})", false},
      {R"({"a": 1})", R"({"a": 1.0})", true},          {R"({"a": [1, 2, 3]})", R"({"a": [3, 1]})", true},
      {R"({"a": [1, 2]})", R"({"a": 1})", false},      {R"({"a": [{"x": 1, "y": 2}]})", R"({"a": [{"y": 2}]})", true},
      {R"({"a": null})", R"({"a": null})", true},      {R"({})", R"({"a": null})", false},
      {R"({"a": {"b": {}}})", R"({"a": {}})", true},   {R"({"a": true})", R"({"a": 1})", false},
      {R"({"a": [1]})", R"({"a": []})", true},         {R"({"a": {}})", R"({"a": []})", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json_contains(Json::parse(c.have), Json::parse(c.want)), c.contains) << c.have << " @> " << c.want;
  }
}

TEST_P(AdminJobsTest, ClaimedJobsAreRunningOnceInListsAndCounts) {
  struct Case {
    std::string name;
    Hold hold;
    bool advance;
  };
  std::vector<Case> cases = {{"lease", Hold::Lease, true}};
  if (queued()) {
    cases.push_back({"row receipt only", Hold::RowReceipt, true});
    cases.push_back({"batch receipt only", Hold::BatchReceipt, true});
    cases.push_back({"lease, cursor not yet moved", Hold::Lease, false});
    cases.push_back({"receipt, cursor not yet moved", Hold::RowReceipt, false});
  }
  for (const auto& c : cases) {
    const std::string queue = "q" + std::to_string(&c - cases.data());
    const auto ids = insert_jobs(3, queue);
    const auto running = claim(queue, "running", std::nullopt, c.hold, nullptr, c.advance);
    ASSERT_EQ(running, ids[0]) << c.name;
    EXPECT_EQ(list({.queue = queue}), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]})) << c.name;
    EXPECT_EQ(list({.queue = queue, .state = JobState::Running}), (std::vector<std::int64_t>{ids[0]})) << c.name;
    EXPECT_EQ(list({.queue = queue, .state = JobState::Available}), (std::vector<std::int64_t>{ids[2], ids[1]}))
        << c.name;
    if (queued()) {
      auto counts = job_state_counts(db.pool());
      ASSERT_TRUE(counts.ok()) << error_of(counts);
      EXPECT_EQ((*counts)[JobState::Running], 1) << c.name;
      EXPECT_EQ((*counts)[JobState::Available], 2) << c.name;
      auto overview = queue_overviews(db.pool());
      ASSERT_TRUE(overview.ok()) << error_of(overview);
      ASSERT_EQ(overview->size(), static_cast<size_t>(&c - cases.data() + 1));
      const QueueOverview& mine = overview->back();
      ASSERT_EQ(mine.queue, queue);
      EXPECT_EQ(mine.running, 1) << c.name;
      EXPECT_EQ(mine.available, 2) << c.name;
      EXPECT_EQ(mine.total_queued, 3) << c.name;
    }
    auto drained = drain_queue(db.pool(), queue);
    ASSERT_TRUE(drained.ok()) << error_of(drained);
    EXPECT_EQ(*drained, 2u) << c.name;
    EXPECT_EQ(state_of(ids[0]), "running") << c.name;
    auto cancelled = cancel_job(db.pool(), ids[0]);
    ASSERT_TRUE(cancelled.ok()) << c.name << ": " << error_of(cancelled);
  }
}

TEST_P(AdminJobsTest, ReadsOfUnknownJobs) {
  EXPECT_EQ(error_of(get_job(db.pool(), 424242)), "JobNotFound { id: 424242 }");
  EXPECT_EQ(error_of(dump_job(db.pool(), 424242)), "JobNotFound { id: 424242 }");
  EXPECT_EQ(error_of(dump_job_run(db.pool(), 424242, std::nullopt)), "JobNotFound { id: 424242 }");
  const auto id = insert_jobs(1).front();
  auto lookup = lookup_job(db.pool(), id);
  ASSERT_TRUE(lookup.ok()) << error_of(lookup);
  EXPECT_FALSE(lookup->dlq.has_value());
  auto dump = dump_job(db.pool(), id);
  ASSERT_TRUE(dump.ok());
  EXPECT_EQ(dump->timeline.front().label, "Created");
  EXPECT_FALSE(dump->to_json().contains("dlq"));
}

// By the state a job is in when the operator acts: whether retry and cancel
// succeed, and whether the cancel tells a worker.
TEST_P(AdminJobsTest, RetryAndCancelByState) {
  struct Case {
    std::string name;
    std::function<std::int64_t(const std::string& queue)> make;
    bool retry_ok;
    bool cancel_ok;
    bool notified;
  };
  const std::vector<Case> cases = {
      {"available", [&](const std::string& q) { return insert_jobs(1, q).front(); }, false, true, false},
      {"scheduled", [&](const std::string& q) { return insert_job(q, "k", "scheduled"); }, false, true, false},
      {"running", [&](const std::string& q) { insert_jobs(1, q); return claim(q); }, false, true, true},
      {"waiting_external",
       [&](const std::string& q) {
         insert_jobs(1, q);
         return claim(q, "waiting_external", "0f5c2a9e-7b1d-4c3e-9a8f-000000000001");
       },
       true, true, true},
  };
  for (const auto& c : cases) {
    for (const bool cancel_first : {false, true}) {
      const std::string queue = c.name + (cancel_first ? "_c" : "_r");
      const auto id = c.make(queue);
      if (!cancel_first) {
        auto retried = retry_job(db.pool(), id);
        EXPECT_EQ(retried.ok(), c.retry_ok) << c.name << ": " << error_of(retried);
        if (retried.ok()) {
          EXPECT_EQ(retried->state, JobState::Available);
          EXPECT_EQ(retried->attempt, 0);
          EXPECT_FALSE(retried->callback_id.has_value());
          EXPECT_EQ(state_of(id), "available");
        } else {
          EXPECT_EQ(error_of(retried), "JobNotFound { id: " + std::to_string(id) + " }");
          EXPECT_EQ(state_of(id), c.name);
        }
        continue;
      }
      auto before = get_job(db.pool(), id);
      ASSERT_TRUE(before.ok());
      auto cancelled = cancel_job(db.pool(), id);
      ASSERT_EQ(cancelled.ok(), c.cancel_ok) << c.name << ": " << error_of(cancelled);
      EXPECT_EQ(cancelled->state, JobState::Cancelled);
      EXPECT_FALSE(cancelled->callback_id.has_value());
      EXPECT_EQ(cancel_notifications(),
                c.notified ? std::vector<std::string>{"{\"job_id\":" + std::to_string(id) +
                                                      ",\"run_lease\":" + std::to_string(before->run_lease) + "}"}
                           : std::vector<std::string>{})
          << c.name;
      // Ended: neither cancelled again nor told again; retried once.
      EXPECT_EQ(error_of(cancel_job(db.pool(), id)), "JobNotFound { id: " + std::to_string(id) + " }");
      EXPECT_TRUE(cancel_notifications().empty());
      EXPECT_EQ(error_of(retry_job(db.pool(), id)), "ok") << c.name;
      EXPECT_EQ(error_of(retry_job(db.pool(), id)), "JobNotFound { id: " + std::to_string(id) + " }");
    }
  }
}

// A filtered page reads the same rows, member for member, as the plain
// page and the one-job read, whichever table or state the job is in.
TEST_P(AdminJobsTest, FilteredPagesShowTheRowsOfThePlainPage) {
  const std::vector<std::int64_t> ids = {
      insert_job("f", "k", "available", ", tags, metadata", ", '{a,b}'::text[], '{\"m\": 1}'::jsonb"),
      insert_job("f", "k", "scheduled", ", priority", ", 3"),
      insert_job("f", "other", "available"),
  };
  ASSERT_TRUE(cancel_job(db.pool(), ids[2]).ok());
  auto plain = list_jobs(db.pool(), {.limit = 3});
  ASSERT_TRUE(plain.ok()) << error_of(plain);
  ASSERT_EQ(ids_of(*plain), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
  struct Case {
    const char* name;
    ListJobsFilter filter;
    std::vector<std::int64_t> expected;
  };
  const Case cases[] = {
      {"queue", {.limit = 10, .queue = "f"}, {ids[2], ids[1], ids[0]}},
      {"scheduled", {.limit = 10, .queue = "f", .state = JobState::Scheduled}, {ids[1]}},
      {"kind and state", {.limit = 10, .kind = "k", .queue = "f", .state = JobState::Available}, {ids[0]}},
      {"cancelled", {.limit = 10, .kind = "other", .state = JobState::Cancelled}, {ids[2]}},
      {"tag", {.limit = 10, .tag = "b"}, {ids[0]}},
      {"below a cursor", {.before_id = ids[2], .limit = 10, .queue = "f"}, {ids[1], ids[0]}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto page = list_jobs(db.pool(), c.filter);
    ASSERT_TRUE(page.ok()) << error_of(page);
    ASSERT_EQ(ids_of(*page), c.expected);
    for (const auto& job : *page) {
      const auto same = std::find_if(plain->begin(), plain->end(), [&](const JobRow& p) { return p.id == job.id; });
      EXPECT_EQ(job.to_json(), same->to_json());
      auto one = get_job(db.pool(), job.id);
      ASSERT_TRUE(one.ok()) << error_of(one);
      EXPECT_EQ(job.to_json(), one->to_json());
    }
  }
}

// A job cancelled between two available jobs of its lane: the lane's
// cursor cannot move past it, so in queue storage its ready row stays,
// beside its tombstone and its terminal row. Each page shows it once, as
// cancelled.
TEST_P(AdminJobsTest, ACancelledJobAmongAvailableOnesIsListedOnceAsCancelled) {
  const auto ids = insert_jobs(3, "t");
  ASSERT_TRUE(cancel_job(db.pool(), ids[1]).ok());
  EXPECT_EQ(list({.limit = 10, .queue = "t"}), (std::vector<std::int64_t>{ids[2], ids[1], ids[0]}));
  EXPECT_EQ(list({.limit = 10, .queue = "t", .state = JobState::Available}),
            (std::vector<std::int64_t>{ids[2], ids[0]}));
  EXPECT_EQ(list({.limit = 10, .queue = "t", .state = JobState::Cancelled}), (std::vector<std::int64_t>{ids[1]}));
  EXPECT_EQ(state_of(ids[1]), "cancelled");
}

// A worker claims the job while the cancel is under way: the cancel must
// decide on what the worker wrote and tell it.
TEST_P(AdminJobsTest, CancelRacingAClaimTellsTheWorker) {
  const auto id = insert_jobs(1).front();
  auto claiming = db::Transaction::begin(*worker);
  ASSERT_TRUE(claiming.ok());
  ASSERT_EQ(claim("q", "running", std::nullopt, Hold::Lease, &*claiming), id);
  std::atomic<bool> finished{false};
  ModelResult<JobRow> out = JobRow{};
  std::thread canceller([&] {
    out = cancel_job(db.pool(), id);
    finished = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_FALSE(finished.load()) << "the cancel did not wait for the claiming worker";
  ASSERT_TRUE(claiming->commit().ok());
  canceller.join();
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(out->state, JobState::Cancelled);
  EXPECT_EQ(cancel_notifications(),
            (std::vector<std::string>{"{\"job_id\":" + std::to_string(id) + ",\"run_lease\":1}"}));
}

// A drain beside a worker that claims one of the queue's jobs meanwhile:
// the claimed job is either left to run, or cancelled as a running job
// with its worker told; never cancelled behind the worker's back.
TEST_P(AdminJobsTest, DrainBesideAClaimingWorker) {
  const auto ids = insert_jobs(3);
  auto claiming = db::Transaction::begin(*worker);
  ASSERT_TRUE(claiming.ok());
  // As a worker does it: the lane's claim cursor moves after the commit.
  ASSERT_EQ(claim("q", "running", std::nullopt, Hold::Lease, &*claiming, false), ids[0]);
  ModelResult<std::uint64_t> out = std::uint64_t{0};
  std::thread drainer([&] { out = drain_queue(db.pool(), "q"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  ASSERT_TRUE(claiming->commit().ok());
  drainer.join();
  ASSERT_TRUE(out.ok()) << error_of(out);
  const auto told = cancel_notifications();
  if (state_of(ids[0]) == "running") {
    EXPECT_EQ(*out, 2u);
    EXPECT_TRUE(told.empty());
  } else {
    EXPECT_EQ(state_of(ids[0]), "cancelled");
    EXPECT_EQ(*out, 3u);
    EXPECT_EQ(told, (std::vector<std::string>{"{\"job_id\":" + std::to_string(ids[0]) + ",\"run_lease\":1}"}));
  }
  EXPECT_EQ(state_of(ids[1]), "cancelled");
  EXPECT_EQ(state_of(ids[2]), "cancelled");
}

TEST_P(AdminJobsTest, DrainCancelsEveryPendingStateOnly) {
  const auto available = insert_jobs(2);
  const auto scheduled = insert_job("q", "k", "scheduled");
  const auto retryable = insert_job("q", "k", "retryable");
  const auto waiting = claim("q", "waiting_external", "0f5c2a9e-7b1d-4c3e-9a8f-000000000009");
  const auto other = insert_jobs(1, "other").front();
  auto out = drain_queue(db.pool(), "q");
  ASSERT_TRUE(out.ok()) << error_of(out);
  EXPECT_EQ(*out, 4u);
  for (const auto id : {available[1], scheduled, retryable, waiting}) EXPECT_EQ(state_of(id), "cancelled") << id;
  EXPECT_EQ(state_of(other), "available");
  EXPECT_TRUE(cancel_notifications().size() == (queued() ? 1u : 0u) || !queued());
  auto again = drain_queue(db.pool(), "q");
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, 0u);
}

// A bulk cancel or retry costs the same round trips whatever the number of
// ids: the engine takes the whole set through one set of statements.
TEST_P(AdminJobsTest, BulkActionsCostTheSameRoundTripsForAnyNumberOfIds) {
  test_support::OneSessionPool one(db.url());
  ASSERT_TRUE(one.ok());
  auto trips = [&] { return one.trips(); };
  std::map<std::size_t, std::pair<std::uint64_t, std::uint64_t>> cost;
  // The first round prepares the statements on the session; the two after
  // it are compared.
  for (const int n : {2, 3, 30}) {
    auto ids = insert_jobs(n, "bulk" + std::to_string(n));
    // Repeated ids are one request each.
    ids.push_back(ids.front());
    auto before = trips();
    auto cancelled = bulk_cancel_jobs(*one.pool, ids);
    ASSERT_TRUE(cancelled.ok()) << error_of(cancelled);
    EXPECT_EQ(cancelled->size(), static_cast<std::size_t>(n));
    const auto cancel_trips = trips() - before;
    before = trips();
    auto retried = bulk_retry_jobs(*one.pool, ids);
    ASSERT_TRUE(retried.ok()) << error_of(retried);
    EXPECT_EQ(retried->size(), static_cast<std::size_t>(n));
    cost[static_cast<std::size_t>(n)] = {cancel_trips, trips() - before};
  }
  EXPECT_EQ(cost[3], cost[30]);
}

TEST_P(AdminJobsTest, PauseAndResume) {
  ASSERT_TRUE(pause_queue(db.pool(), "mail", std::string("ops")).ok());
  EXPECT_EQ(rows("SELECT paused, paused_by FROM qel.queue_meta WHERE queue = 'mail'"),
            (std::vector<std::string>{"t|ops"}));
  ASSERT_TRUE(pause_queue(db.pool(), "mail", std::nullopt).ok());
  EXPECT_EQ(rows("SELECT paused, paused_by FROM qel.queue_meta WHERE queue = 'mail'"),
            (std::vector<std::string>{"t|NULL"}));
  ASSERT_TRUE(resume_queue(db.pool(), "mail").ok());
  ASSERT_TRUE(resume_queue(db.pool(), "never").ok());
  EXPECT_EQ(rows("SELECT queue, paused, paused_at IS NOT NULL FROM qel.queue_meta ORDER BY queue"),
            (std::vector<std::string>{"mail|f|t"}));
  auto overview = queue_overviews(db.pool());
  ASSERT_TRUE(overview.ok()) << error_of(overview);
  ASSERT_EQ(overview->size(), 1u);
  EXPECT_EQ(dump_compact(overview->front().to_json()),
            R"({"queue":"mail","display_name":null,"description":null,"owner":null,"docs_url":null,"tags":[],)"
            R"("extra":{},"descriptor_last_seen_at":null,"descriptor_stale":false,"descriptor_mismatch":false,)"
            R"("total_queued":0,"scheduled":0,"available":0,"retryable":0,"running":0,"failed":0,)"
            R"("waiting_external":0,"completed_last_hour":0,"lag_seconds":null,"paused":false})");
}

TEST_P(AdminJobsTest, OverviewDescriptorsAndWorkerWindows) {
  // A descriptor is stale after three sync intervals, 30 s at least; the
  // rows stand well clear of that line, since the overview reads its own
  // clock a moment after they were written.
  exec("INSERT INTO qel.queue_descriptors (queue, display_name, tags, descriptor_hash, sync_interval_ms, last_seen_at) "
       "VALUES ('fresh', 'Fresh', '{a}', 'h', 10000, now() - interval '20 seconds'), "
       "('stale', NULL, '{}', 'h', 10000, now() - interval '40 seconds'), "
       "('huge', NULL, '{}', 'h', 9223372036854775807, now() - interval '1000 years')");
  // Worker windows beyond any interval saturate into "live" instead of
  // failing the statement.
  exec("INSERT INTO qel.runtime_instances (instance_id, pid, version, started_at, last_seen_at, snapshot_interval_ms, "
       "healthy, postgres_connected, poll_loop_alive, heartbeat_alive, shutting_down, leader, "
       "queue_descriptor_hashes) VALUES "
       "('00000000-0000-4000-8000-000000000001', 1, 'v', now(), now(), 1000, true, true, true, true, false, false, "
       "'{\"fresh\": \"h1\", \"only_stale\": \"x\"}'), "
       "('00000000-0000-4000-8000-000000000002', 2, 'v', now(), now() - interval '1000 years', "
       "9223372036854775807, true, true, true, true, false, false, '{\"fresh\": \"h2\"}'), "
       "('00000000-0000-4000-8000-000000000003', 3, 'v', now(), now() - interval '1 hour', 1000, true, true, true, "
       "true, false, false, '{\"only_stale\": \"y\"}')");
  auto overview = queue_overviews(db.pool());
  ASSERT_TRUE(overview.ok()) << error_of(overview);
  std::vector<std::string> seen;
  for (const auto& q : *overview) {
    seen.push_back(q.queue + ":" + (q.descriptor.stale ? "stale" : "-") + ":" +
                   (q.descriptor.mismatch ? "mismatch" : "-"));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"fresh:-:mismatch", "huge:-:-", "only_stale:-:-", "stale:stale:-"}));
  auto kinds = job_kind_overviews(db.pool());
  ASSERT_TRUE(kinds.ok()) << error_of(kinds);
}

// The lag is the wait of the earliest available job, whatever its priority.
TEST_P(AdminJobsTest, OverviewLagAcrossPriorities) {
  exec("INSERT INTO qel.jobs (kind, queue, state, priority, run_at) VALUES "
       "('k', 'lagq', 'available', 1, now() - interval '10 seconds'), "
       "('k', 'lagq', 'available', 3, now() - interval '100 seconds'), "
       "('k', 'lagq', 'available', 4, now() - interval '50 seconds')");
  // Canonical queues are listed from the admin cache, which maintenance refreshes.
  if (!queued()) exec("SELECT qel.refresh_admin_metadata()");
  auto overview = queue_overviews(db.pool());
  ASSERT_TRUE(overview.ok()) << error_of(overview);
  ASSERT_EQ(overview->size(), 1u);
  ASSERT_TRUE(overview->front().lag_seconds.has_value());
  EXPECT_GE(*overview->front().lag_seconds, 100.0);
  EXPECT_LT(*overview->front().lag_seconds, 160.0);
}

TEST_P(AdminJobsTest, CountsByState) {
  auto empty = job_state_counts(db.pool());
  ASSERT_TRUE(empty.ok()) << error_of(empty);
  ASSERT_EQ(empty->size(), 8u);
  for (const auto& [state, n] : *empty) EXPECT_EQ(n, 0) << job_state::as_str(state);
  insert_jobs(2);
  insert_job("q", "k", "scheduled");
  if (!queued()) {
    // The canonical counts are the admin cache's, whatever the tables hold.
    exec("INSERT INTO qel.queue_state_counts (queue, completed, waiting_external) VALUES ('elsewhere', 7, 1)");
  }
  auto counts = job_state_counts(db.pool());
  ASSERT_TRUE(counts.ok()) << error_of(counts);
  if (queued()) {
    EXPECT_EQ((*counts)[JobState::Available], 2);
    EXPECT_EQ((*counts)[JobState::Scheduled], 1);
  } else {
    EXPECT_EQ((*counts)[JobState::Completed], 7);
    EXPECT_EQ((*counts)[JobState::WaitingExternal], 1);
  }
}

// Job views carry the descriptors of their queue and kind, by exact name,
// whether every descriptor was read beside the jobs or, past the bound of
// that read, their names were looked up.
TEST_P(AdminJobsTest, JobViewsCarryTheirDescriptors) {
  exec("INSERT INTO qel.queue_descriptors (queue, display_name, descriptor_hash) VALUES ('a', 'Queue a', 'h'), "
       "('b', 'Queue b', 'h'); INSERT INTO qel.job_kind_descriptors (kind, display_name, descriptor_hash) "
       "VALUES ('k', 'Kind k', 'h')");
  const auto a = insert_job("a");
  insert_job("b", "other");
  insert_job("A");
  auto check = [](const JobDetail& v) {
    SCOPED_TRACE(v.job.queue + "/" + v.job.kind);
    ASSERT_EQ(v.queue_descriptor.has_value(), v.job.queue != "A");
    if (v.queue_descriptor) {
      EXPECT_EQ(v.queue_descriptor->display_name, "Queue " + v.job.queue);
    }
    ASSERT_EQ(v.kind_descriptor.has_value(), v.job.kind == "k");
    EXPECT_FALSE(v.dlq.has_value());
  };
  auto check_views = [&] {
    const std::vector<ListJobsFilter> filters = {
        {}, {.limit = 1}, {.queue = "a"}, {.kind = "other"}, {.before_id = a + 1}};
    for (const auto& f : filters) {
      auto views = list_job_views(db.pool(), f);
      ASSERT_TRUE(views.ok()) << error_of(views);
      std::vector<JobRow> rows;
      for (const auto& v : *views) {
        check(v);
        rows.push_back(v.job);
      }
      EXPECT_EQ(ids_of(rows), list(f));
    }
    auto one = job_view(db.pool(), a);
    ASSERT_TRUE(one.ok()) << error_of(one);
    check(*one);
    EXPECT_EQ(error_of(job_view(db.pool(), a + 100)), "JobNotFound { id: " + std::to_string(a + 100) + " }");
  };
  {
    SCOPED_TRACE("every descriptor read beside the jobs");
    check_views();
  }
  // More kinds than the read beside the jobs takes, with the one the jobs
  // name stored after all of them, out of that read's reach.
  exec(fmt::format("DELETE FROM qel.job_kind_descriptors; INSERT INTO qel.job_kind_descriptors "
                   "(kind, display_name, descriptor_hash) SELECT 'filler_' || g, 'Filler', 'h' "
                   "FROM generate_series(1, {}) AS g; INSERT INTO qel.job_kind_descriptors (kind, display_name, "
                   "descriptor_hash) VALUES ('k', 'Kind k', 'h')",
                   kPreloadedDescriptors));
  {
    SCOPED_TRACE("names looked up");
    check_views();
  }
}

// A read sends its canonical statement along with the routing read when the
// last decision was canonical. Two databases in the two engines, read in
// turns, take every path: guessed right, guessed wrong either way. The
// canonical cache of counts holds a queue that no job has, which only a
// canonical answer shows.
TEST(AdminRoutingTest, EveryReadFollowsItsOwnDatabasesEngine) {
  using queue_storage::test_support::read_source_file;
  ::qel::testing::TestDatabase canonical_db, queued_db;
  auto canonical_conn = canonical_db.connect();
  auto queued_conn = queued_db.connect();
  for (auto* c : {canonical_conn.get(), queued_conn.get()}) {
    ASSERT_TRUE(c->batch(read_source_file("qel-model/tests/sql/fixtures/worker.sql")).ok());
  }
  ASSERT_TRUE(*queued_conn->query_scalar<bool>("SELECT qel.storage_auto_finalize_if_fresh('qel')"));
  for (auto* c : {canonical_conn.get(), queued_conn.get()}) {
    ASSERT_TRUE(c->batch("INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES ('k', 'q', 'available', now()), "
                         "('k', 'q', 'available', now())")
                    .ok());
    ASSERT_TRUE(c->batch("SELECT qel.refresh_admin_metadata(); "
                         "INSERT INTO qel.queue_state_counts (queue, failed) VALUES ('ghost', 7)")
                    .ok());
  }
  const auto newest = *queued_conn->query_scalar<std::int64_t>("SELECT max(id) FROM qel.jobs");
  struct Step {
    ::qel::testing::TestDatabase* db;
    bool canonical;
  };
  const std::vector<Step> steps = {{&canonical_db, true}, {&queued_db, false}, {&queued_db, false},
                                   {&canonical_db, true}, {&canonical_db, true}, {&queued_db, false}};
  for (std::size_t i = 0; i < steps.size(); ++i) {
    SCOPED_TRACE(::testing::Message() << "step " << i);
    db::Pool& pool = steps[i].db->pool();
    auto counts = job_state_counts(pool);
    ASSERT_TRUE(counts.ok()) << error_of(counts);
    EXPECT_EQ(counts->at(JobState::Available), 2);
    EXPECT_EQ(counts->at(JobState::Failed), steps[i].canonical ? 7 : 0);
    auto page = list_jobs(pool, ListJobsFilter{.limit = 1});
    ASSERT_TRUE(page.ok()) << error_of(page);
    ASSERT_EQ(page->size(), 1u);
    auto job = get_job(pool, (*page)[0].id);
    ASSERT_TRUE(job.ok()) << error_of(job);
    EXPECT_EQ(job->queue, "q");
    EXPECT_EQ(get_job(pool, newest + 100).error().debug(), ModelError(ModelError::JobNotFound{newest + 100}).debug());
    auto overview = queue_overviews(pool);
    ASSERT_TRUE(overview.ok()) << error_of(overview);
    std::set<std::string> queues;
    for (const auto& q : *overview) queues.insert(q.queue);
    EXPECT_EQ(queues.count("ghost"), steps[i].canonical ? 1u : 0u);
  }
}

INSTANTIATE_TEST_SUITE_P(Engines, AdminJobsTest, ::testing::Values(Engine::Canonical, Engine::QueueStorage),
                         test_support::engine_name);

}  // namespace
}  // namespace qel::admin
