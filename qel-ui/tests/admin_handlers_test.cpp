// The admin routes called as plain functions: each request goes straight to
// the router, with no socket, against a real database, and its answer is
// compared with what the route promises. One table per route group; the
// end-to-end tests keep what only the wire shows (framing, keep-alive,
// limits, the server's own refusals).
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "test_database.h"

namespace qel::ui {
namespace {

// One table row: the request to send, then what its answer must show. Rows are written as
// positional brace lists and the helpers below fill the fields the same way, so the field order is
// part of every table. A new field belongs at the end with a default, or existing rows would put
// their values in the wrong place.
struct Case {
  const char* method;
  // Path and query as they stand on the request line, with escapes such as %00 left for the router
  // to decode.
  std::string target;
  std::string body;  // sent as JSON when not empty
  unsigned status;
  // The whole answer, or (when `exact` is false) a part it must contain.
  std::string answer;
  // With `exact` false and an empty `answer`, the search for the fragment succeeds on any body, so
  // such a row checks the status alone. The row for `state=asleep` works this way.
  bool exact = true;
  // Read only when `exact` is false; an exact row ignores it.
  bool prefix = false;             // the answer begins with `answer`
  // Left empty by rows that make no claim about the header; run() then skips that check.
  std::string content_type = {};   // the answer's, when not empty
  // The content type sent: JSON's with a body when null, none when empty.
  const char* body_type = nullptr;
};

// The fragment may stand anywhere in the body, because `prefix` keeps its default of false. A
// short fragment therefore proves little: "999" only shows that the id is mentioned somewhere in
// the answer.
Case part(const char* method, std::string target, std::string body, unsigned status, std::string fragment) {
  return Case{method, std::move(target), std::move(body), status, std::move(fragment), false};
}

// A refusal the request readers write as plain text, whole.
Case text_answer(const char* method, std::string target, unsigned status, std::string text) {
  // Sends no body and leaves `body_type` null, so call() adds no content-type header. The full
  // text and the answer's content type are both compared.
  return Case{method, std::move(target), "", status, std::move(text), true, false, "text/plain; charset=utf-8"};
}

// A refusal the request readers write as plain text, by its start.
Case text_refusal(const char* method, std::string target, std::string body, unsigned status, std::string start,
                  const char* body_type = nullptr) {
  // Sets `exact` false and `prefix` true, so wording after `start` is free to differ. A null
  // `body_type` lets call() choose the header; "text/plain" or an empty string provokes the 415
  // answers, and "application/json" with an empty body provokes the 400 for unparsable JSON.
  return Case{method,          std::move(target), std::move(body), status, std::move(start), false, true,
              "text/plain; charset=utf-8", body_type};
}

// GoogleTest builds a new fixture object for each test, so the database, pools and routers below
// are not shared between tests. SetUp seeds the rows, router() builds a server over them, run()
// sends a table through call(), and TearDown waits for the background threads before the members
// are destroyed.
class AdminHandlers : public ::testing::Test {
 protected:
  // The seeded names come back in the tables: job 1 of kind `mail` in queue `outbox`, and the
  // schedule `nightly`. A change here has to be carried into the expected answers. The metadata
  // refresh comes last so that it takes in both inserts.
  void SetUp() override {
    // A `run_at` one second in the past makes the job due already, which fits the tables that
    // expect its state to be `available`.
    exec("INSERT INTO qel.jobs (kind, queue, priority, tags, metadata, run_at) "
         "VALUES ('mail', 'outbox', 2, '{}', '{}', now() - interval '1 second')");
    // The schedule's kind is what the trigger row in the cron test looks for in its answer.
    exec("INSERT INTO qel.cron_jobs (name, cron_expr, kind) VALUES ('nightly', '@daily', 'mail')");
    // The overviews and counts read the admin metadata, refreshed in the
    // background by a running server.
    exec("SELECT qel.refresh_admin_metadata()");
  }

  // The server's state outlives every request; here the test must wait for
  // the database threads to let go of their copies before it ends.
  void TearDown() override {
    // Each router was given a state that shares its thread pool. The routers must go first, or
    // their copies would keep the use counts above one and the loop below would never end.
    routers_.clear();
    // A count of one means that only `threads_` still holds the pool. An answer can reach the test
    // before the task that sent it has dropped its copy of the state, hence the polling. There is
    // no time limit, so a copy that is never released shows up as a hanging test.
    for (auto& threads : threads_) {
      while (threads.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  // Runs one statement without parameters on a connection from the test's own pool. It returns
  // void because the ASSERT macros need that. A failed ASSERT leaves only this function, so the
  // caller carries on with its next statement.
  void exec(const std::string& sql) {
    auto conn = db_.pool().acquire();
    // Checked before the connection is dereferenced on the next line; a failed acquire holds no
    // connection to use.
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, db::Params{});
    ASSERT_TRUE(r) << r.error().message;
  }

  // Builds a new state and router on each call, all over the same database. The reference stays
  // valid until TearDown, even when a later call makes the vector grow, because the vector moves
  // the owning pointers and not the routers themselves.
  const Router& router(bool read_only) {
    // `read_only` is the setting the tests vary, and it is what `/api/capabilities` reports back.
    // The callback tests pass their signing key where this call passes `std::nullopt`.
    auto state = AppState::create(db_.pool().shared_from_this(), read_only, std::chrono::milliseconds(0),
                                  std::nullopt, false);
    // The pool pointer has to be copied here, since the next line moves the state into the router.
    threads_.push_back(state.db_threads);
    routers_.push_back(std::make_unique<Router>(std::move(state), admin_routes(), RouterOptions{true, true, true}));
    return *routers_.back();
  }

  // Turns the router's callback interface into a plain call that returns the answer, whichever
  // thread the answer comes from.
  static Response call(const Router& router, const Case& c) {
    Request request{c.method, c.target, {}, c.body};
    // With a null `body_type`, a body of "{}" is sent as application/json and an empty body gets
    // no header. An empty but non-null `body_type` suppresses the header even with a body, which
    // is how the DLQ table gets its 415 for "{}".
    const char* type = c.body_type ? c.body_type : c.body.empty() ? "" : "application/json";
    if (*type) request.headers.push_back({"content-type", type});
    // The callback refers to this local promise, so the function must not return before the answer
    // is in. A second answer to the same request would make `set_value` throw.
    std::promise<Response> answered;
    router.handle(std::move(request), [&](Response r) { answered.set_value(std::move(r)); });
    // Blocks without a time limit: a route that never answers hangs the test instead of failing
    // it.
    return answered.get_future().get();
  }

  // Runs the cases in order (later ones may see what earlier ones changed).
  void run(const Router& router, const std::vector<Case>& cases) {
    for (const auto& c : cases) {
      // The EXPECT checks below do not stop the loop, so one run can report several bad rows. The
      // trace tells which request each failure belongs to.
      SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + c.body);
      const auto r = call(router, c);
      EXPECT_EQ(r.status, c.status);
      if (!c.content_type.empty()) {
        // A missing header compares as an empty string and so fails against the expected type.
        EXPECT_EQ(r.header("content-type").value_or(""), c.content_type);
      }
      // One of three comparisons applies: the whole body, its start, or a fragment anywhere. The
      // last two print the body on failure, since a bare true/false check would not show it.
      if (c.exact) {
        EXPECT_EQ(r.body, c.answer);
      } else if (c.prefix) {
        EXPECT_TRUE(r.body.starts_with(c.answer)) << r.body;
      } else {
        EXPECT_NE(r.body.find(c.answer), std::string::npos) << r.body;
      }
    }
  }

  // Declared first so that it is destroyed last, after the routers and pools that work on it.
  qel::testing::TestDatabase db_;
  // One entry for each router() call, kept only so that TearDown can watch the use counts.
  std::vector<std::shared_ptr<BlockingPool>> threads_;
  std::vector<std::unique_ptr<Router>> routers_;
};

// The rows follow job 1 through its states, so their order matters. The first cancel succeeds and
// the second answers 404, because the job is already cancelled. Bulk retry makes it available
// again although the unknown id 999 is in the same list, and an empty id list answers an empty
// array. A further bulk cancel is what gives the single retry something to bring back.
TEST_F(AdminHandlers, Jobs) {
  run(router(false), {
      part("GET", "/api/jobs", "", 200, R"("kind":"mail","queue":"outbox")"),
      part("GET", "/api/jobs?state=available&limit=1", "", 200, R"("state":"available")"),
      {"GET", "/api/jobs?state=asleep", "", 400, "", false},
      part("GET", "/api/jobs/1", "", 200, R"({"id":1,)"),
      {"GET", "/api/jobs/abc", "", 400, "Invalid URL: Cannot parse `abc` to a `i64`"},
      part("GET", "/api/jobs/999", "", 404, "999"),
      part("POST", "/api/jobs/1/cancel", "", 200, R"("state":"cancelled")"),
      part("POST", "/api/jobs/1/cancel", "", 404, "1"),
      part("POST", "/api/jobs/bulk-retry", R"({"ids":[1,999]})", 200, R"("state":"available")"),
      {"POST", "/api/jobs/bulk-cancel", R"({"ids":[]})", 200, "[]"},
      part("POST", "/api/jobs/bulk-cancel", R"({"ids":[1]})", 200, R"("state":"cancelled")"),
      part("POST", "/api/jobs/1/retry", "", 200, R"("state":"available")"),
      part("POST", "/api/jobs/bulk-retry", R"({"ids":"all"})", 422, "ids"),
  });
}

// The exact lists `["mail"]` and `["outbox"]` hold because SetUp's job is the only one. The drain
// row stands last: the stats row before it expects one available job, which draining the queue
// would take away.
TEST_F(AdminHandlers, QueuesKindsAndStats) {
  run(router(false), {
      part("GET", "/api/queues", "", 200, R"("queue":"outbox")"),
      part("GET", "/api/queues/outbox", "", 200, R"("queue":"outbox")"),
      {"GET", "/api/queues/nowhere", "", 404, R"({"error":"queue 'nowhere' not found"})"},
      {"POST", "/api/queues/outbox/pause", R"({"paused_by":"ops"})", 200, R"({"ok":true})"},
      {"POST", "/api/queues/outbox/resume", "", 200, R"({"ok":true})"},
      part("GET", "/api/kinds", "", 200, R"("kind":"mail")"),
      {"GET", "/api/stats/kinds", "", 200, R"(["mail"])"},
      {"GET", "/api/stats/queues", "", 200, R"(["outbox"])"},
      part("GET", "/api/stats", "", 200, R"("available":1)"),
      {"GET", "/api/stats/timeseries?minutes=x", "", 400, "", false},
      part("GET", "/api/stats/timeseries?minutes=5", "", 200, "["),
      {"GET", "/api/capabilities", "", 200, R"({"read_only":false,"poll_interval_ms":5000})"},
      part("POST", "/api/queues/outbox/drain", "", 200, R"({"drained":)"),
  });
}

// No row creates a batch operation, so the list is exactly empty. The two bad lookups fail at
// different points: `not-a-uuid` cannot be read as an id, while the last target is a well-formed
// UUID that reaches the lookup and is answered as not found, also with 400.
TEST_F(AdminHandlers, CronAndBatchOperations) {
  run(router(false), {
      part("GET", "/api/cron", "", 200, R"("name":"nightly")"),
      {"POST", "/api/cron/nightly/pause", "", 200, R"({"ok":true})"},
      {"POST", "/api/cron/nightly/resume", "", 200, R"({"ok":true})"},
      {"POST", "/api/cron/never/resume", "", 404, R"({"error":"cron schedule 'never' not found"})"},
      part("POST", "/api/cron/nightly/trigger", "", 200, R"("kind":"mail")"),
      {"GET", "/api/batch-ops", "", 200, "[]"},
      {"GET", "/api/batch-ops?state=lost", "", 400, "", false},
      {"GET", "/api/batch-ops/not-a-uuid", "", 400, "", false},
      part("GET", "/api/batch-ops/00000000-0000-0000-0000-000000000000", "", 400, "batch operation not found"),
  });
}

// The fixture registers no worker instance, so every count is zero and the whole body can be
// compared, field order included. The `history=true` fragment ends in a closing brace, so it also
// requires `history` to be the last field.
TEST_F(AdminHandlers, RuntimeAndStorage) {
  run(router(false), {
      {"GET", "/api/runtime", "", 200,
       R"({"total_instances":0,"live_instances":0,"stale_instances":0,"healthy_instances":0,)"
       R"("leader_instances":0,"instances":[]})"},
      {"GET", "/api/queues/runtime", "", 200, "[]"},
      part("GET", "/api/storage", "", 200, "{"),
      part("GET", "/api/storage?history=true", "", 200, R"(,"history":[]})"),
      {"GET", "/api/storage?history=maybe", "", 400, "", false},
  });
}

// A read-only server refuses every change before it touches the database,
// and still answers reads.
TEST_F(AdminHandlers, ReadOnlyRefusesChanges) {
  // The one text shared by the refused changes below, whatever they act on.
  const std::string refused =
      R"({"error":"qel serve is connected to a read-only database; admin actions are disabled"})";
  // Ids and bodies are well formed here on purpose: a malformed one would get its reader's 400,
  // 415 or 422 instead of this 503. The last row shows that job 1 is still available after the
  // refused cancels.
  run(router(true), {
      {"POST", "/api/jobs/1/retry", "", 503, refused},
      {"POST", "/api/jobs/1/cancel", "", 503, refused},
      {"POST", "/api/jobs/bulk-cancel", R"({"ids":[1]})", 503, refused},
      {"POST", "/api/queues/outbox/resume", "", 503, refused},
      {"POST", "/api/cron/nightly/trigger", "", 503, refused},
      {"GET", "/api/capabilities", "", 200, R"({"read_only":true,"poll_interval_ms":5000})"},
      part("GET", "/api/jobs/1", "", 200, R"("state":"available")"),
  });
}

// What the request readers refuse (paths, queries and bodies), each with its
// status and text, before any route looks at the database: a read-only
// server answers the same.
TEST_F(AdminHandlers, RequestsTheReadersRefuse) {
  // Starts every refusal of a query parameter; the parameter's name and the reason follow it.
  const std::string query = "Failed to deserialize query string: ";
  // Used for bodies that are JSON but have the wrong shape, answered with 422. A body that does
  // not parse gets 400, and one without a JSON content type gets 415, each with its own text.
  const std::string body = "Failed to deserialize the JSON body into the target type: ";
  // A well-formed id, so the path is accepted and the body is what gets refused. No such operation
  // exists, and none is needed because the lookup is never reached.
  const std::string batch_op = "/api/batch-ops/00000000-0000-4000-8000-000000000000";
  // Several rows sit just past a limit. 9223372036854775808 is 2^63, one more than an i64 holds.
  // For `minutes`, 2147483648 is one more than 32 signed bits hold and fails as a number, while
  // 2147483647 parses and then fails the cap of 7 * 24 * 60 = 10080; 10081 is the first value over
  // that cap.
  const std::vector<Case> refused = {
      text_refusal("GET", "/api/jobs?state=paused", "", 400, query + "state: unknown variant `paused`"),
      text_refusal("GET", "/api/jobs?state=", "", 400, query + "state: unknown variant ``"),
      text_refusal("GET", "/api/jobs?limit=", "", 400, query + "limit: cannot parse integer from empty"),
      text_refusal("GET", "/api/jobs?before_id=9223372036854775808", "", 400,
                   query + "before_id: number too large to fit in target type"),
      text_refusal("GET", "/api/jobs?kind=a&kind=b", "", 400, query + "duplicate field `kind`"),
      text_refusal("GET", "/api/jobs/1.5", "", 400, "Invalid URL: Cannot parse `1.5` to a `i64`"),
      text_refusal("POST", "/api/jobs/x/retry", "", 400, "Invalid URL: Cannot parse `x` to a `i64`"),
      text_refusal("GET", "/api/jobs?args=42", "", 400, query + "args: expected a JSON object"),
      text_refusal("GET", "/api/jobs?since=today", "", 400, query + "since: "),
      text_refusal("POST", "/api/jobs/bulk-cancel", "{}", 422, body + "missing field `ids`"),
      text_refusal("POST", "/api/jobs/bulk-cancel", R"({"ids": [], "ids": []})", 422, body + "duplicate field `ids`"),
      text_refusal("POST", "/api/jobs/bulk-retry", "[1]", 422,
                   body + "invalid type: sequence, expected struct BulkIdsPayload"),
      text_refusal("POST", "/api/jobs/bulk-retry", R"({"ids": ["1"]})", 422,
                   body + R"(ids[0]: invalid type: string "1", expected i64)"),
      text_refusal("POST", "/api/jobs/bulk-retry", R"({"ids": []})", 415,
                   "Expected request with `Content-Type: application/json`", "text/plain"),
      text_refusal("POST", "/api/batch-ops", R"({"op_kind": "set_priority", "spec": {}})", 422,
                   body + "missing field `filter`"),
      text_refusal("POST", "/api/batch-ops/preview", R"({"op_kind": "raise", "filter": {}, "spec": {}})", 422,
                   body + "op_kind: unknown variant `raise`"),
      text_refusal("POST", "/api/batch-ops",
                   R"({"op_kind": "set_priority", "filter": {"queue": "default"}, "spec": {"priority": 1}, )"
                   R"("all": null})",
                   422, "Failed to deserialize the JSON body"),
      text_refusal("PATCH", batch_op, R"({"state": "done"})", 422, body + "state: unknown variant `done`"),
      text_refusal("PATCH", batch_op, "{}", 422, body + "missing field `state`"),
      text_refusal("PATCH", "/api/batch-ops/nope", R"({"state": "cancelling"})", 400,
                   "Invalid URL: UUID parsing failed: "),
      text_refusal("GET", "/api/batch-ops/nope", "", 400, "Invalid URL: UUID parsing failed: "),
      text_refusal("GET", "/api/batch-ops?state=done", "", 400,
                   query + "state: unknown variant `done`, expected one of `pending`, `scanning`, `running`, "
                           "`cancelling`, `completed`, `cancelled`, `failed`"),
      text_refusal("GET", "/api/batch-ops?limit=abc", "", 400, query),
      text_refusal("GET", "/api/batch-ops?limit=1&limit=2", "", 400, query + "duplicate field `limit`"),
      text_refusal("POST", "/api/cron/nightly/pause", "{}", 415,
                   "Expected request with `Content-Type: application/json`", "text/plain"),
      text_refusal("POST", "/api/cron/nightly/pause", "", 400, "Failed to parse the request body as JSON",
                   "application/json"),
      text_refusal("POST", "/api/cron/nightly/pause", R"({"paused_by": 5})", 422,
                   body + "paused_by: invalid type: integer `5`, expected a string"),
      text_refusal("POST", "/api/cron/nightly/pause", R"(["a", "b"])", 422,
                   body + "invalid length 2, expected struct PauseCronPayload with 1 element"),
      text_refusal("POST", "/api/cron/nightly/pause", R"({"paused_by": "a", "paused_by": "b"})", 422,
                   body + "duplicate field `paused_by`"),
      text_answer("GET", "/api/storage?history=1", 400, query + "history: provided string was not `true` or `false`"),
      text_answer("GET", "/api/storage?history=TRUE", 400,
                  query + "history: provided string was not `true` or `false`"),
      text_answer("GET", "/api/storage?history=true&history=false", 400, query + "duplicate field `history`"),
      text_answer("GET", "/api/stats/timeseries?minutes=abc", 400, query + "minutes: invalid digit found in string"),
      text_answer("GET", "/api/stats/timeseries?minutes=", 400,
                  query + "minutes: cannot parse integer from empty string"),
      text_answer("GET", "/api/stats/timeseries?minutes=2147483648", 400,
                  query + "minutes: number too large to fit in target type"),
      text_answer("GET", "/api/stats/timeseries?minutes=-2147483649", 400,
                  query + "minutes: number too small to fit in target type"),
      text_answer("GET", "/api/stats/timeseries?minutes=99999999999999999999", 400,
                  query + "minutes: number too large to fit in target type"),
      text_answer("GET", "/api/stats/timeseries?minutes=1&minutes=2", 400, query + "duplicate field `minutes`"),
      // a week is the most the rollups keep
      text_answer("GET", "/api/stats/timeseries?minutes=10081", 400, query + "minutes: at most 10080 (7 days)"),
      text_answer("GET", "/api/stats/timeseries?minutes=2147483647", 400, query + "minutes: at most 10080 (7 days)"),
      text_answer("GET", "/api/stats/history?range=2h", 400,
                  query + "range: unknown variant `2h`, expected one of `1h`, `24h`, `7d`"),
      text_answer("GET", "/api/stats/history?range=", 400,
                  query + "range: unknown variant ``, expected one of `1h`, `24h`, `7d`"),
      text_answer("GET", "/api/stats/history?range=1H", 400,
                  query + "range: unknown variant `1H`, expected one of `1h`, `24h`, `7d`"),
      text_answer("GET", "/api/stats/history?range=1h&range=7d", 400, query + "duplicate field `range`"),
      text_answer("GET", "/api/stats/history?queue=a&queue=b", 400, query + "duplicate field `queue`"),
      text_answer("GET", "/api/stats/history?kind=%00", 400, query + "kind: text holds a NUL character (U+0000)"),
      text_answer("GET", "/api/stats/top-errors?since=2026-01-01T00:00:00Z&since=2026-01-02T00:00:00Z", 400,
                  query + "duplicate field `since`"),
      text_answer("GET", "/api/stats/top-errors?kind=a&kind=b", 400, query + "duplicate field `kind`"),
  };
  run(router(false), refused);
  // If the read-only check ran before the readers, the changing requests would answer 503 here and
  // the rows would fail.
  run(router(true), refused);
  // None of them changed anything.
  run(router(false), {
      part("GET", "/api/jobs/1", "", 200, R"("state":"available")"),
      {"GET", "/api/batch-ops", "", 200, "[]"},
      part("GET", "/api/cron", "", 200, R"("paused_at":null,"paused_by":null)"),
  });
}

// The dead-letter rows live in queue storage only: on a canonical database
// every route refuses, after the bulk actions' filter guards.
TEST_F(AdminHandlers, DeadLetterRoutesNeedQueueStorage) {
  // Expected for reads, single-row actions and bulk actions alike, once a bulk action's filter has
  // passed its guard.
  const std::string engine =
      R"({"error":"validation error: DLQ APIs currently require an active queue_storage backend"})";
  // The bulk rows with `all`, `kind` or `queue` pass the guard and reach the engine refusal; "{}"
  // stops at the guard. A tag alone is not enough for bulk-move, whose message names only kind and
  // queue. The guard texts contain `)"`, which would end a plain raw string early, so they use the
  // `x` delimiter.
  run(router(false), {
      {"GET", "/api/dlq", "", 400, engine},
      {"GET", "/api/dlq/depth", "", 400, engine},
      {"GET", "/api/dlq/1", "", 400, engine},
      {"DELETE", "/api/dlq/1", "", 400, engine},
      {"POST", "/api/dlq/1/retry", "", 400, engine},
      {"POST", "/api/dlq/bulk-retry", R"({"all":true})", 400, engine},
      {"POST", "/api/dlq/bulk-purge", R"({"kind":"k"})", 400, engine},
      {"POST", "/api/dlq/bulk-move", R"({"queue":"q"})", 400, engine},
      {"POST", "/api/dlq/bulk-retry", "{}", 400,
       R"x({"error":"validation error: bulk_retry_from_dlq requires at least one of kind, queue, or tag )x"
       R"x((or allow_all=true)"})x"},
      {"POST", "/api/dlq/bulk-purge", "{}", 400,
       R"x({"error":"validation error: purge_dlq requires at least one of kind, queue, or tag (or allow_all=true)"})x"},
      {"POST", "/api/dlq/bulk-move", R"({"tag":"t"})", 400,
       R"x({"error":"validation error: bulk_move_failed_to_dlq requires at least one of kind or queue )x"
       R"x((or allow_all=true)"})x"},
  });
}

// The dead-letter routes on a queue-storage database.
class DlqHandlers : public AdminHandlers {
 protected:
  // Replaces the parent's SetUp without calling it, so there is no seeded job, no schedule and no
  // metadata refresh. The requests below need no rows, since they are refused before any lookup.
  // TearDown and the helpers are inherited unchanged.
  void SetUp() override { exec("SELECT qel.storage_auto_finalize_if_fresh('qel')"); }
};

// Queries and bodies the request readers refuse, each with its own status and
// text; on a read-only server too, since the readers come before that check.
TEST_F(DlqHandlers, RequestsThatDoNotParse) {
  // A plain pointer, so rows that append to it first wrap it in `std::string`; two character
  // pointers cannot be added.
  const char* const deserialize = "Failed to deserialize the JSON body into the target type: ";
  // The body rows cover each stage of reading: a wrong or absent content type gives 415, an empty
  // body declared as JSON gives 400, and JSON of the wrong shape gives 422. The priority 70000 is
  // valid JSON but above 32767, the largest i16.
  const std::vector<Case> refused = {
      text_refusal("GET", "/api/dlq?before_dlq_at=2024-01-01T00:00:00", "", 400,
                   "Failed to deserialize query string: before_dlq_at:"),
      text_refusal("GET", "/api/dlq?before_dlq_at=2024-01-01T00:00:00+02:00", "", 400,
                   "Failed to deserialize query string: before_dlq_at:"),
      text_refusal("GET", "/api/dlq?limit=", "", 400, "Failed to deserialize query string"),
      text_refusal("GET", "/api/dlq?before_id=1.5", "", 400, "Failed to deserialize query string"),
      text_refusal("GET", "/api/dlq?kind=a&kind=b", "", 400,
                   "Failed to deserialize query string: duplicate field `kind`"),
      text_refusal("POST", "/api/dlq/1/retry", "{}", 415, "Expected request with `Content-Type: application/json`",
                   "text/plain"),
      text_refusal("POST", "/api/dlq/bulk-retry", "{}", 415,
                   "Expected request with `Content-Type: application/json`", ""),
      text_refusal("POST", "/api/dlq/1/retry", "", 400, "Failed to parse the request body as JSON",
                   "application/json"),
      text_refusal("POST", "/api/dlq/1/retry", R"({"priority": 70000})", 422,
                   std::string(deserialize) + "priority: invalid value: integer `70000`, expected i16"),
      text_refusal("POST", "/api/dlq/1/retry", R"({"run_at": "2024-01-01T00:00:00"})", 422,
                   "Failed to deserialize the JSON body"),
      text_refusal("POST", "/api/dlq/1/retry", "[]", 422,
                   std::string(deserialize) + "invalid type: sequence, expected struct RetryPayload"),
      text_refusal("POST", "/api/dlq/bulk-retry", R"({"all": null})", 422, "Failed to deserialize the JSON body"),
      text_refusal("POST", "/api/dlq/bulk-move", R"({"reason": null})", 422,
                   std::string(deserialize) + "reason: invalid type: null, expected a string"),
      text_refusal("POST", "/api/dlq/bulk-purge", R"({"kind": "a", "kind": "b"})", 422,
                   std::string(deserialize) + "duplicate field `kind`"),
  };
  // The table is const and each request is copied out of it, so both servers get identical input.
  run(router(false), refused);
  run(router(true), refused);
}

}  // namespace
}  // namespace qel::ui
