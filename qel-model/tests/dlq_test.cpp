// The dead-letter queue: its reads and actions against the default
// substrate of a fresh database, routed to queue storage.
#include <gtest/gtest.h>

#include "dlq/actions.h"
#include "dlq/dlq.h"
#include "queue_storage/raw_json.h"
#include "queue_storage_support.h"

namespace qel::dlq {
namespace {

using queue_storage::test_support::json;

// Seeds dead-letter rows straight into qel.dlq_entries and checks how the reads, retries, purges
// and bulk calls treat them. The fixture registers the queue_storage backend before each test,
// because the calls are refused without that row, with the text below. A test fills the table
// through dead(), runs an operation through the pool, then checks both the returned value and the
// tables left behind: dead letters, ready and deferred jobs, unique claims and closures. A second
// connection listens on two queue channels, and wakeups() empties what it received, so a test
// drains it before the action whose notifications it wants to see.
constexpr const char* kEngineRefusal = "DLQ APIs currently require an active queue_storage backend";

// 2030-01-01T00:00:00Z plus `seconds`.
Timestamp at(std::int64_t seconds) { return Timestamp(std::chrono::seconds(1'893'456'000 + seconds)); }

// A queue or priority left out keeps the row's own value. A run_at left out means the job is ready
// at once, although the seeded row carries a run_at of 2029-12-31. It has no default here, so each
// caller states its choice.
DlqRetryOverrides overrides(std::optional<Timestamp> run_at, std::optional<std::string> queue = std::nullopt,
                            std::optional<std::int16_t> priority = std::nullopt) {
  DlqRetryOverrides o;
  o.run_at = run_at;
  o.queue = std::move(queue);
  o.priority = priority;
  return o;
}

// Any other kind of error comes back as its debug text instead of failing on a null pointer, so
// the caller's EXPECT_EQ prints what really happened.
std::string validation_text(const ModelError& e) {
  const auto* v = e.as<ModelError::Validation>();
  return v ? v->text : "not a validation error: " + e.debug();
}

class DlqTest : public queue_storage::test_support::QueueStorageTest {
 protected:
  void SetUp() override {
    QueueStorageTest::SetUp();
    // This row is what makes the operations accept the database. The first test deletes it to see
    // the refusals and inserts it again for its last checks.
    exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel')");
    // PostgreSQL delivers a notification to sessions that were already listening when it was sent,
    // so both channels are subscribed before a test acts. The quotes are needed because the
    // channel name holds a colon.
    ASSERT_TRUE(listener->execute("LISTEN \"qel:mail\"").ok());
    ASSERT_TRUE(listener->execute("LISTEN \"qel:other\"").ok());
  }

  // A dead-letter row as a move leaves it: attempt 3 of run lease 3, failed.
  void dead(std::int64_t id, const std::string& queue, Timestamp dlq_at, const std::string& payload = "{}",
            const std::string& kind = "send_email", const std::string& reason = "manual") {
    // NULLIF turns the default payload '{}' into a NULL column, so a row seeded without a payload
    // has none stored. No unique key is set here; tests that need one add it with an UPDATE, and
    // insert the matching claim themselves.
    auto r = conn->query(
        "INSERT INTO qel.dlq_entries (job_id, kind, queue, args, priority, attempt, run_lease, max_attempts, "
        "run_at, attempted_at, finalized_at, created_at, payload, dlq_reason, dlq_at, original_run_lease) "
        "VALUES ($1, $2, $3, jsonb_build_object('n', $1), 3, 3, 3, 5, '2029-12-31Z', '2029-12-31Z', "
        "'2029-12-31 00:00:01Z', '2029-12-30Z', NULLIF($4::jsonb, '{}'), $5, $6, 3)",
        db::Params().add(id).add(kind).add(queue).add(payload).add(reason).add(dlq_at));
    // A fatal assertion in a helper returns from the helper alone. The test goes on after a failed
    // insert, so later mismatches may be consequences of this one.
    ASSERT_TRUE(r.ok()) << r.error().debug();
  }

  // Keeps the order in which list_dlq returned the rows, so comparing the result with a vector
  // checks sorting as well as membership.
  std::vector<std::int64_t> ids(const ListDlqFilter& filter) {
    auto rows = list_dlq(db.pool(), filter);
    EXPECT_TRUE(rows.ok()) << rows.error().debug();
    std::vector<std::int64_t> out;
    // EXPECT_TRUE does not stop the function, so a failed read must be kept from being
    // dereferenced. It yields an empty list next to the recorded failure.
    if (rows.ok())
      for (const auto& r : *rows) out.push_back(r.job_id);
    return out;
  }

  // The argument is pasted after FROM and may carry its own condition, as in "qel.dlq_entries
  // WHERE job_id = 4".
  std::int64_t count(const std::string& from) { return scalar<std::int64_t>("SELECT count(*) FROM " + from); }

  // The channels notified since the last call.
  std::vector<std::string> wakeups() {
    // The round trip lets the connection read notifications that the server has ready for it
    // before they are taken. Repeated channels are kept in the result, so expecting one entry also
    // says that the channel was notified once.
    EXPECT_TRUE(listener->query("SELECT 1").ok());
    std::vector<std::string> out;
    for (auto& n : listener->take_notifications()) out.push_back(n.channel);
    return out;
  }

  // Both members are initialised while the fixture is constructed, after its base class and before
  // SetUp runs. They therefore depend on `db` being usable from construction on.
  queue_storage::QueueStorage h = handle();
  std::unique_ptr<db::Connection> listener = db.connect();
};

TEST_F(DlqTest, EveryOperationNeedsTheQueueStorageEngineButFilterGuardsComeFirst) {
  exec("DELETE FROM qel.runtime_storage_backends");
  dead(1, "mail", at(0));
  ListDlqFilter by_queue;
  by_queue.queue = "mail";
  // Holds a cursor and a limit but no kind, queue or tag. Neither field narrows the action in the
  // sense of the guard, so the bulk calls must still refuse it.
  ListDlqFilter cursor_only;
  cursor_only.before_id = 5;
  cursor_only.limit = 5;
  ListDlqFilter empty_kind;
  empty_kind.kind = "";  // a present empty text is a filter
  auto& pool = db.pool();
  struct Case {
    std::string name;
    std::function<ModelResult<void>()> call;
    std::string error;
  };
  // The operations return results of different types. This keeps the error and discards the value,
  // so that all of them fit the one function type in the table.
  auto drop = [](auto r) -> ModelResult<void> {
    if (!r) return Err{r.error()};
    return {};
  };
  const std::vector<Case> cases = {
      {"get", [&] { return drop(get_dlq_entry(pool, 1)); }, kEngineRefusal},
      {"list", [&] { return drop(list_dlq(pool, {})); }, kEngineRefusal},
      {"depth", [&] { return drop(dlq_depth(pool, std::nullopt)); }, kEngineRefusal},
      {"depth by queue", [&] { return drop(dlq_depth_by_queue(pool)); }, kEngineRefusal},
      {"retry", [&] { return drop(retry_from_dlq(pool, 1, {})); }, kEngineRefusal},
      {"bulk retry", [&] { return drop(bulk_retry_from_dlq(pool, by_queue, false)); }, kEngineRefusal},
      {"bulk retry of all", [&] { return drop(bulk_retry_from_dlq(pool, {}, true)); }, kEngineRefusal},
      {"purge of an empty kind", [&] { return drop(purge_dlq(pool, empty_kind, false)); }, kEngineRefusal},
      {"move", [&] { return drop(bulk_move_failed_to_dlq(pool, std::nullopt, "mail", "manual", false)); },
       kEngineRefusal},
      {"bulk retry without a filter", [&] { return drop(bulk_retry_from_dlq(pool, cursor_only, false)); },
       "bulk_retry_from_dlq requires at least one of kind, queue, or tag (or allow_all=true)"},
      {"purge without a filter", [&] { return drop(purge_dlq(pool, cursor_only, false)); },
       "purge_dlq requires at least one of kind, queue, or tag (or allow_all=true)"},
      {"move without kind or queue",
       [&] { return drop(bulk_move_failed_to_dlq(pool, std::nullopt, std::nullopt, "manual", false)); },
       "bulk_move_failed_to_dlq requires at least one of kind or queue (or allow_all=true)"},
  };
  // With no backend registered, the error text shows which check ran first. A bulk call without a
  // filter reports the missing filter, while the purge with an empty kind passes that guard and
  // reaches the engine refusal.
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(validation_text(r.error()), c.error) << c.name;
  }
  EXPECT_EQ(count("qel.dlq_entries"), 1);
  // The guards hold in queue storage too, and change nothing there.
  exec("INSERT INTO qel.runtime_storage_backends (backend, schema_name) VALUES ('queue_storage', 'qel')");
  EXPECT_FALSE(purge_dlq(pool, cursor_only, false).ok());
  EXPECT_FALSE(bulk_retry_from_dlq(pool, {}, false).ok());
  EXPECT_EQ(count("qel.dlq_entries"), 1);
}

TEST_F(DlqTest, ListFiltersPagesAndClampsItsLimit) {
  // Rows 1..6: 1 and 2 share a dlq_at; 5 is newest; tags as given.
  dead(1, "mail", at(10), R"({"tags":["a","b"]})");
  dead(2, "mail", at(10), R"({"tags":["ab"]})");
  dead(3, "other", at(20), R"({"tags":["a"]})", "resize");
  dead(4, "mail", at(5));
  dead(5, "mail", at(30), "{}", "resize");
  dead(6, "other", at(1));
  // Builds a filter inside an expression, so each table entry names just the fields it sets and
  // the rest keep their defaults.
  auto filter = [](auto&& fill) {
    ListDlqFilter f;
    fill(f);
    return f;
  };
  struct Case {
    std::string name;
    ListDlqFilter filter;
    std::vector<std::int64_t> expected;
  };
  // The order is dlq_at descending, then id descending: 5 at 30, 3 at 20, 2 and 1 at 10, 4 at 5, 6
  // at 1. With both cursor fields set, the pair (10, 2) is the boundary. Row 1 follows it by its
  // lower id, and rows 4 and 6 follow by their older dlq_at although their ids are higher than 2.
  const std::vector<Case> cases = {
      {"all, newest first, then highest id", {}, {5, 3, 2, 1, 4, 6}},
      {"kind", filter([](auto& f) { f.kind = "resize"; }), {5, 3}},
      {"queue", filter([](auto& f) { f.queue = "other"; }), {3, 6}},
      {"tag is an element, not a prefix", filter([](auto& f) { f.tag = "a"; }), {3, 1}},
      {"before_id alone ignores dlq_at", filter([](auto& f) { f.before_id = 3; }), {2, 1}},
      {"before_dlq_at alone is strict", filter([](auto& f) { f.before_dlq_at = at(10); }), {4, 6}},
      {"both continue inside one dlq_at",
       filter([](auto& f) {
         f.before_id = 2;
         f.before_dlq_at = at(10);
       }),
       {1, 4, 6}},
      {"limit", filter([](auto& f) { f.limit = 2; }), {5, 3}},
      {"limit 0 lists nothing", filter([](auto& f) { f.limit = 0; }), {}},
      {"a negative limit lists nothing", filter([](auto& f) { f.limit = -1; }), {}},
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.filter), c.expected) << c.name;

  // The next page's cursor is the last row's id and dlq_at.
  auto first = list_dlq(db.pool(), filter([](auto& f) { f.limit = 3; }));
  ASSERT_TRUE(first.ok());
  // The first page is 5, 3, 2, so the cursor falls between two rows sharing one dlq_at. A cursor
  // of dlq_at alone would skip row 1, and one of id alone would drop rows 4 and 6.
  EXPECT_EQ(ids(filter([&](auto& f) {
              f.before_id = first->back().job_id;
              f.before_dlq_at = first->back().dlq_at;
            })),
            (std::vector<std::int64_t>{1, 4, 6}));

  // 100 rows without a limit; never more than 1000, however many are asked for.
  exec(
      "INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, dlq_reason, original_run_lease) "
      "SELECT i, 'k', 'bulk', 2, 'manual', 1 FROM generate_series(100, 1200) AS i");
  // The insert adds 1101 rows to the six above, 1107 in all, so both the default of 100 and the
  // ceiling of 1000 really cut the list.
  EXPECT_EQ(ids({}).size(), 100u);
  EXPECT_EQ(ids(filter([](auto& f) { f.limit = 5000; })).size(), 1000u);
  // The largest 64-bit value must be clamped like any other, without overflowing on the way to the
  // query.
  EXPECT_EQ(ids(filter([](auto& f) { f.limit = std::numeric_limits<std::int64_t>::max(); })).size(), 1000u);
}

TEST_F(DlqTest, DepthAndDepthByQueue) {
  auto& pool = db.pool();
  EXPECT_EQ(*dlq_depth(pool, std::nullopt), 0);
  EXPECT_TRUE(dlq_depth_by_queue(pool)->empty());
  dead(1, "zeta", at(0));
  dead(2, "alpha", at(0));
  dead(3, "mail", at(0));
  dead(4, "mail", at(1));
  EXPECT_EQ(*dlq_depth(pool, std::nullopt), 4);
  EXPECT_EQ(*dlq_depth(pool, std::string("mail")), 2);
  // A queue without dead letters has depth 0; it is not an error.
  EXPECT_EQ(*dlq_depth(pool, std::string("nowhere")), 0);
  // The deepest queue comes first and equal depths are ordered by name. Row 1 went into zeta, so
  // insertion order would not give this result.
  EXPECT_EQ(*dlq_depth_by_queue(pool), (std::vector<QueueDepth>{{"mail", 2}, {"alpha", 1}, {"zeta", 1}}));
}

TEST_F(DlqTest, RowsAsJobsAndTheirJson) {
  dead(7, "mail", at(0), R"({"metadata":{"m":1},"tags":["t"],"errors":[{"e":1}],"progress":{"p":2}})", "k",
       "too many retries");
  // Both columns are set so that the JSON checks below can show how a row with a unique key is
  // written.
  exec("UPDATE qel.dlq_entries SET unique_states = '00000100', unique_key = '\\x01'");
  auto row = get_dlq_entry(db.pool(), 7);
  ASSERT_TRUE(row.ok()) << row.error().debug();
  ASSERT_TRUE(row->has_value());
  auto written = dlq_row_json(**row);
  ASSERT_TRUE(written.ok()) << written.error().debug();
  // Read back from its text: stored JSON travels through as written.
  const auto out = std::optional(Json::parse(dump_compact(*written)));
  std::vector<std::string> names;
  for (const auto& [name, _] : out->items()) names.push_back(name);
  const std::vector<std::string> expected_names = {
      "id", "kind", "queue", "args", "state", "priority", "attempt", "run_lease", "max_attempts", "run_at",
      "heartbeat_at", "deadline_at", "attempted_at", "finalized_at", "created_at", "errors", "metadata", "tags",
      "unique_key", "unique_states", "callback_id", "callback_timeout_at", "callback_filter", "callback_on_complete",
      "callback_on_fail", "callback_transform", "progress", "dlq_reason", "dlq_at", "original_run_lease"};
  // The names are compared as a sequence, so the order of the fields is part of the expected form,
  // not just their presence.
  EXPECT_EQ(names, expected_names);
  EXPECT_EQ((*out)["id"], 7);
  EXPECT_EQ((*out)["state"], "failed");
  EXPECT_EQ((*out)["finalized_at"], "2029-12-31T00:00:01Z");
  EXPECT_EQ((*out)["metadata"], Json::parse(R"({"m":1})"));
  EXPECT_EQ((*out)["progress"], Json::parse(R"({"p":2})"));
  // unique_states was set on the row and is still written as null. The other names in this list
  // were left unset by dead() and must appear as null instead of being left out.
  for (const char* absent : {"unique_states", "heartbeat_at", "deadline_at", "callback_id", "callback_transform"}) {
    EXPECT_TRUE((*out)[absent].is_null()) << absent;
  }
  EXPECT_EQ((*out)["dlq_reason"], "too many retries");
  EXPECT_EQ((*out)["dlq_at"], "2030-01-01T00:00:00Z");
  EXPECT_EQ((*out)["original_run_lease"], 3);

  // A payload the reader refuses fails get and the whole list.
  dead(8, "mail", at(1), R"({"metadata":[1]})");
  auto bad = get_dlq_entry(db.pool(), 8);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(validation_text(bad.error()), "queue storage payload metadata must be a JSON object");
  EXPECT_FALSE(list_dlq(db.pool(), {}).ok());
  // The unreadable row does not affect reading another one by id. An id with no row is a success
  // without a value, so callers must tell that apart from an error.
  EXPECT_TRUE((*get_dlq_entry(db.pool(), 7)).has_value());
  EXPECT_FALSE((*get_dlq_entry(db.pool(), 9)).has_value());
}

TEST_F(DlqTest, RetryBringsTheJobBackReadyOrScheduled) {
  // Taken once before any retry, so it is a lower bound for the run_at of each job that is made
  // ready.
  const auto now = now_utc();
  struct Case {
    std::string name;
    DlqRetryOverrides overrides;
    JobState state;
    std::string queue;
    std::int16_t priority;
    std::vector<std::string> woken;
  };
  const std::vector<Case> cases = {
      {"as it was", overrides(std::nullopt), JobState::Available, "mail", 3, {"qel:mail"}},
      {"a run_at in the past runs now", overrides(now - std::chrono::seconds(1)),
       JobState::Available, "mail", 3, {"qel:mail"}},
      {"a future run_at schedules it, waking no one", overrides(now + std::chrono::hours(1)),
       JobState::Scheduled, "mail", 3, {}},
      {"another queue and priority wake that queue", overrides(std::nullopt, "other", 1), JobState::Available,
       "other", 1, {"qel:other"}},
  };
  std::int64_t id = 0;
  for (const auto& c : cases) {
    // Ids follow the order of the table, from 1 to 4. The scheduled case is therefore job 3, which
    // the check on deferred_jobs after the loop relies on.
    ++id;
    dead(id, "mail", at(0), R"({"metadata":{"m":1},"tags":["t"],"errors":[{"e":1}],"progress":{"p":2}})");
    // Discards notifications left from the previous case, so the later call reports what this
    // retry sent.
    wakeups();
    auto job = retry_from_dlq(db.pool(), id, c.overrides);
    ASSERT_TRUE(job.ok()) << c.name << ": " << job.error().debug();
    ASSERT_TRUE(job->has_value()) << c.name;
    const JobRow& j = **job;
    EXPECT_EQ(j.id, id) << c.name;
    EXPECT_EQ(j.state, c.state) << c.name;
    EXPECT_EQ(j.queue, c.queue) << c.name;
    EXPECT_EQ(j.priority, c.priority) << c.name;
    // A retry starts the count of attempts again and clears progress and finalized_at. The run
    // lease of 3, the maximum of 5 attempts, the tags, the metadata and the recorded error all
    // carry over.
    EXPECT_EQ(j.attempt, 0) << c.name;
    EXPECT_EQ((std::tuple{j.run_lease, j.max_attempts}), (std::tuple{std::int64_t{3}, std::int16_t{5}})) << c.name;
    EXPECT_FALSE(j.progress.has_value()) << c.name;
    EXPECT_FALSE(j.finalized_at.has_value()) << c.name;
    EXPECT_EQ(j.tags, std::vector<std::string>{"t"}) << c.name;
    EXPECT_TRUE(queue_storage::raw_json::equal(j.metadata, json(R"({"m":1})"))) << c.name;
    ASSERT_TRUE(j.errors.has_value()) << c.name;
    EXPECT_EQ(j.errors->size(), 1u) << c.name;
    if (c.state == JobState::Scheduled) {
      // A future run_at is kept exactly. The override one second in the past is not, so a ready
      // job is checked against the lower bound instead of for equality.
      EXPECT_EQ(j.run_at, *c.overrides.run_at) << c.name;
    } else {
      EXPECT_GE(j.run_at, now) << c.name;
    }
    EXPECT_EQ(wakeups(), c.woken) << c.name;
    // The job stands where the engine finds it, as returned.
    auto found = h.find_job(*conn, id);
    ASSERT_TRUE(found.ok() && found->has_value()) << c.name;
    EXPECT_EQ((*found)->state, c.state) << c.name;
    EXPECT_EQ((*found)->queue, c.queue) << c.name;
    EXPECT_EQ((*found)->priority, c.priority) << c.name;
    EXPECT_EQ((*found)->run_lease, 3) << c.name;
    EXPECT_EQ(count("qel.dlq_entries WHERE job_id = " + std::to_string(id)), 0) << c.name;
    // A second retry of the same id finds nothing.
    auto again = retry_from_dlq(db.pool(), id, {});
    // The first retry took the dead-letter row away, so the second succeeds with no value and
    // cannot bring the job back twice.
    ASSERT_TRUE(again.ok()) << c.name;
    EXPECT_FALSE(again->has_value()) << c.name;
  }
  EXPECT_EQ(rows("SELECT job_id, state, attempt, queue FROM qel.deferred_jobs"),
            (std::vector<std::string>{"3|scheduled|0|mail"}));
  auto missing = retry_from_dlq(db.pool(), 99, {});
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST_F(DlqTest, BadRetryOverridesAndRefusedRetriesChangeNothing) {
  dead(1, "mail", at(0));
  dead(2, "mail", at(0), R"({"metadata":"not an object"})");
  // Job 3 holds its key only while available; another job already holds it.
  dead(3, "mail", at(0));
  exec("UPDATE qel.dlq_entries SET unique_key = '\\x07', unique_states = '01000000' WHERE job_id = 3");
  exec("INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\\x07', 40)");
  std::string long_queue;
  for (int i = 0; i < 201; ++i) long_queue += "\xC3\xA9";  // 201 characters, 402 bytes
  struct Case {
    std::string name;
    std::int64_t id;
    DlqRetryOverrides overrides;
    std::string error;
  };
  // Job 1 is a sound row, retried with valid values at the end, so its three errors come from the
  // overrides alone. Jobs 2 and 3 fail because of their stored payload and key, with no overrides
  // given.
  const std::vector<Case> cases = {
      {"priority 0", 1, overrides(std::nullopt, std::nullopt, 0), "validation error: priority must be between 1 and 4"},
      {"priority 5", 1, overrides(std::nullopt, std::nullopt, 5), "validation error: priority must be between 1 and 4"},
      {"queue of 201 characters", 1, overrides(std::nullopt, long_queue, 2),
       "validation error: queue name length must be <= 200 characters"},
      {"metadata that is no object", 2, overrides(std::nullopt),
       "validation error: queue storage payload metadata must be a JSON object"},
      {"key held by another job", 3, overrides(std::nullopt), "unique conflict"},
  };
  for (const auto& c : cases) {
    auto r = retry_from_dlq(db.pool(), c.id, c.overrides);
    ASSERT_FALSE(r.ok()) << c.name;
    EXPECT_EQ(r.error().message(), c.error) << c.name;
  }
  // The message says just "unique conflict", so the refused retry is repeated to read the
  // constraint name from the error itself.
  if (auto r = retry_from_dlq(db.pool(), 3, {}); !r.ok()) {
    ASSERT_TRUE(r.error().as<ModelError::UniqueConflict>());
    EXPECT_EQ(r.error().as<ModelError::UniqueConflict>()->constraint, "idx_qel_jobs_unique");
  }
  EXPECT_EQ(count("qel.dlq_entries"), 3);
  // A refused retry must leave the dead letter where it was and create no job. The claim of job 40
  // also stays the single one, and no channel is woken.
  EXPECT_EQ(count("qel.ready_entries") + count("qel.deferred_jobs"), 0);
  EXPECT_EQ(rows("SELECT job_id FROM qel.job_unique_claims"), (std::vector<std::string>{"40"}));
  EXPECT_TRUE(wakeups().empty());
  // 200 characters is within bounds.
  long_queue.resize(400);
  // The name is cut to 400 bytes, which are 200 two-byte characters, so the limit counts
  // characters and not bytes. Priority 4 is the upper end of its range.
  auto ok = retry_from_dlq(db.pool(), 1, overrides(std::nullopt, long_queue, 4));
  ASSERT_TRUE(ok.ok()) << ok.error().debug();
  EXPECT_EQ((*ok)->queue, long_queue);
}

TEST_F(DlqTest, PurgeDeletesByFilterAndReleasesTheClaimsItsRowsHeld) {
  dead(1, "mail", at(0));
  dead(2, "mail", at(1), R"({"tags":["x"]})");
  dead(3, "other", at(2));
  dead(4, "mail", at(3));
  // 1 holds its key as a failed job; 2's key is held by another job; 4's
  // states do not hold failed, so its key is not its own to release.
  exec(
      "UPDATE qel.dlq_entries SET unique_key = decode(lpad(job_id::text, 2, '0'), 'hex'), "
      "unique_states = CASE job_id WHEN 4 THEN '01000000' ELSE '00000100' END WHERE job_id IN (1, 2, 4); "
      "INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\\x01', 1), ('\\x02', 20), ('\\x04', 4)");
  ListDlqFilter by_tag;
  by_tag.tag = "x";
  // Removes row 2. Its key \x02 is claimed by job 20, so that claim must outlive the purge.
  EXPECT_EQ(*purge_dlq(db.pool(), by_tag, false), 1u);
  ListDlqFilter mail_before_3;
  mail_before_3.queue = "mail";
  // The cursor is strict: of the mail rows still there, 1 lies below 4 and row 4 itself is kept.
  // The purge therefore returns 1 and releases the claim that job 1 held.
  mail_before_3.before_id = 4;
  mail_before_3.limit = 0;  // not read by purge
  EXPECT_EQ(*purge_dlq(db.pool(), mail_before_3, false), 1u);
  EXPECT_EQ(rows("SELECT job_id FROM qel.dlq_entries ORDER BY job_id"), (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(rows("SELECT job_id FROM qel.job_unique_claims ORDER BY job_id"),
            (std::vector<std::string>{"4", "20"}));
  // The freed key can be taken by a new job.
  exec("INSERT INTO qel.job_unique_claims (unique_key, job_id) VALUES ('\\x01', 50)");
  // An empty filter is accepted because allow_all is set, and it removes the two rows left, 3 and
  // 4. The same call on the empty table returns 0 and no error.
  EXPECT_EQ(*purge_dlq(db.pool(), {}, true), 2u);
  EXPECT_EQ(count("qel.dlq_entries"), 0);
  EXPECT_EQ(*purge_dlq(db.pool(), {}, true), 0u);
}

TEST_F(DlqTest, BulkPurgeAndRetryOfAnySizeInOneCall) {
  // Far more rows than one statement could carry as one parameter per
  // value, half of them holding a unique key, and some claimed attempts
  // whose only closure evidence is their dead-letter row.
  constexpr int kRows = 8000;
  // Seeds jobs 1 to 8000 in one queue. Each even id has a unique key that holds while failed, and
  // a claim owned by the same job, which makes 4000 claims to release.
  auto fill = [&](const std::string& queue) {
    exec(
        "INSERT INTO qel.dlq_entries (job_id, kind, queue, priority, run_lease, unique_key, unique_states, payload, "
        "dlq_reason, original_run_lease) SELECT i, 'k', '" +
        queue +
        "', 2, 1, CASE WHEN i % 2 = 0 THEN int8send(i) END, CASE WHEN i % 2 = 0 THEN '00000100' END, "
        "'{\"tags\":[\"t\"]}', 'manual', 1 FROM generate_series(1, " +
        std::to_string(kRows) +
        ") AS i; "
        "INSERT INTO qel.job_unique_claims (unique_key, job_id) SELECT int8send(i), i FROM generate_series(2, " +
        std::to_string(kRows) + ", 2) AS i");
    // Claims for jobs 1 to 3 under run lease 1, the same lease their dead-letter rows carry. Once
    // those rows are gone, a closure row has to record that these attempts ended.
    exec(
        "INSERT INTO qel.lease_claims (claim_slot, job_id, run_lease, ready_slot, ready_generation, queue, priority, "
        "attempt, max_attempts, lane_seq) SELECT 0, i, 1, 0, 0, '" +
        queue + "', 2, 1, 25, i FROM generate_series(1, 3) AS i");
  };
  fill("mail");
  ListDlqFilter by_queue;
  by_queue.queue = "mail";
  auto purged = purge_dlq(db.pool(), by_queue, false);
  ASSERT_TRUE(purged.ok()) << purged.error().debug();
  EXPECT_EQ(*purged, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(count("qel.dlq_entries"), 0);
  EXPECT_EQ(count("qel.job_unique_claims"), 0);
  // Closures are written for the three jobs that had a lease claim, not for all 8000 removed rows.
  EXPECT_EQ(rows("SELECT job_id, outcome FROM qel.lease_claim_closures ORDER BY job_id"),
            (std::vector<std::string>{"1|terminal_removed", "2|terminal_removed", "3|terminal_removed"}));

  // The second fill uses the same job ids and leases. Clearing both tables makes the three
  // closures counted at the end the work of the bulk retry, not leftovers of the purge.
  exec("DELETE FROM qel.lease_claim_closures; DELETE FROM qel.lease_claims");
  fill("mail");
  wakeups();
  ListDlqFilter by_tag;
  by_tag.tag = "t";
  auto retried = bulk_retry_from_dlq(db.pool(), by_tag, false);
  ASSERT_TRUE(retried.ok()) << retried.error().debug();
  EXPECT_EQ(*retried, static_cast<std::uint64_t>(kRows));
  EXPECT_EQ(count("qel.dlq_entries"), 0);
  EXPECT_EQ(count("qel.ready_entries WHERE attempt = 0"), kRows);
  // failed -> available releases keys whose states hold failed only.
  EXPECT_EQ(count("qel.job_unique_claims"), 0);
  EXPECT_EQ(count("qel.lease_claim_closures"), 3);
  // One wake for the queue is enough, however many of its jobs became ready in the call.
  EXPECT_EQ(wakeups(), (std::vector<std::string>{"qel:mail"}));
}

}  // namespace
}  // namespace qel::dlq
