/*
 * Exercises the front-end file server, the admin route table and the poll interval, without a
 * database. Front-end cases call `serve_frontend` with a small asset table or an empty one. Admin
 * cases send requests through a router whose state has no pool, so each must be settled by
 * routing, by the refusals ahead of the handlers or by a handler that needs no session. Many use a
 * read-only state: the 503 it gives a state-changing request shows that every earlier check let
 * the request through.
 */
#include <gtest/gtest.h>

#include <future>
#include <string>

#include "app.h"
#include "frontend.h"
#include "router.h"
#include "state.h"

namespace qel::ui {
namespace {

// A front end of three files, sorted as the build writes the table.
constexpr EmbeddedAsset kAssets[] = {
    {"assets/app.css", "body{}"},
    {"assets/font.woff", "WOFF"},
    {"index.html", "<html>index</html>"},
};

TEST(FrontendTest, ServesFilesByExtensionAndTheIndexForEverythingElse) {
  struct Case {
    const char* target;
    unsigned status;
    const char* type;
    const char* body;
  };
  // The type tells which way the index was reached. As the answer for a path that is no file it
  // carries a charset, while `/index.html` asked for by name gets the plain type of its extension.
  constexpr auto kEntry = "text/html; charset=utf-8";
  // The query is cut off and leading slashes are dropped before the lookup, which is
  // case-sensitive. The path is not percent-decoded, so `/assets%2Fapp.css` does not count as
  // lying under `assets/` and gets the page. Nor are dots resolved: `/assets/../index.html` is
  // looked up as it stands and not found.
  const Case cases[] = {
      {"/", 200, kEntry, "<html>index</html>"},
      {"/index.html", 200, "text/html", "<html>index</html>"},
      {"/assets/app.css", 200, "text/css", "body{}"},
      {"/assets/font.woff", 200, "application/font-woff", "WOFF"},
      {"//assets/app.css", 200, "text/css", "body{}"},
      {"/assets/app.css?v=1", 200, "text/css", "body{}"},
      {"/Index.html", 200, kEntry, "<html>index</html>"},
      {"/jobs/42", 200, kEntry, "<html>index</html>"},
      {"/jobs?state=failed", 200, kEntry, "<html>index</html>"},
      // Under assets/ only files of the table: a chunk of another build is gone, not a page.
      {"/assets/missing.js", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets/../index.html", 404, "text/plain; charset=utf-8", "not found"},
      {"/assets%2Fapp.css", 200, kEntry, "<html>index</html>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    auto r = serve_frontend(c.target, kAssets);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.header("content-type"), c.type);
    EXPECT_EQ(r.body, c.body);
    // Sent with every answer in the table, the 404s and plain files included, not just with the
    // page.
    EXPECT_EQ(r.header("content-security-policy"), content_security_policy());
    // This table has no entity tags and no compressed variants.
    EXPECT_EQ(r.header("etag"), std::nullopt);
    EXPECT_EQ(r.header("content-encoding"), std::nullopt);
  }
  // A backslash in the name is taken as a slash.
  EXPECT_EQ(embedded_asset("assets\\app.css", kAssets), "body{}");
  // The beginning of an entry's name is not a match; the whole name has to agree.
  EXPECT_EQ(embedded_asset("assets/app.cs", kAssets), std::nullopt);
}

TEST(FrontendTest, MediaTypesAndTheBuiltInPage) {
  // The extension is what follows the last dot of the last path segment. A dot in a directory name
  // (`a.b/c`) does not count, nor does the leading dot of `.hidden`. Extensions without a known
  // type, `png` among them, fall back to the octet stream.
  const std::pair<const char*, const char*> types[] = {
      {"a.html", "text/html"},          {"a/b.js", "text/javascript"},  {"x.css", "text/css"},
      {"f.woff", "application/font-woff"}, {"f.woff2", "font/woff2"},   {"f.png", "application/octet-stream"},
      {"noext", "application/octet-stream"}, {".hidden", "application/octet-stream"},
      {"a.b/c", "application/octet-stream"}, {"..", "application/octet-stream"},
  };
  for (const auto& [path, type] : types) EXPECT_EQ(media_type(path), type) << path;
  // With an empty table there is no index to serve, so any path gets the built-in page.
  auto page = serve_frontend("/anything", {});
  EXPECT_EQ(page.status, 200u);
  EXPECT_EQ(page.header("content-type"), "text/html; charset=utf-8");
  EXPECT_TRUE(page.body.starts_with("<!DOCTYPE html>\n<html>\n<head><title>QEL</title></head>\n<body>\n  <h1>QEL Job Queue</h1>\n"));
  EXPECT_NE(page.body.find("<a href=\"/api/stats\">/api/stats</a>"), std::string::npos);
  EXPECT_TRUE(page.body.ends_with("</body>\n</html>"));
}

// A router over the admin table with no database; the handlers that these
// cases reach need none.
Router admin_router(bool read_only) {
  // The 12 seconds given here are what the capabilities test sees again as `poll_interval_ms`
  // 12000.
  auto state = AppState::create(nullptr, read_only, std::chrono::seconds(12), std::nullopt, false);
  RouterOptions options{true, true, true};
  return Router(std::move(state), admin_routes(), options);
}

// Waits for the answer, so the promise the callback refers to outlives it. A handler that never
// answered would hang the test rather than fail it.
Response call(const Router& router, Request request) {
  std::promise<Response> answer;
  router.handle(std::move(request), [&](Response r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

TEST(AdminRouterTest, MatchesLiteralsBeforeParametersAndAnswersWrongMethodsWithAllow) {
  const auto router = admin_router(false);
  struct Case {
    const char* method;
    const char* target;
    unsigned status;
    const char* allow;  // expected "allow" header, or nullptr
  };
  // `GET /api/jobs/bulk-retry` shows the order of matching: taken as a job id it would be a 400
  // like `/api/jobs/x`, but the literal route wins and only knows POST. Allow lists the methods of
  // the matched pattern, with HEAD added wherever GET is served.
  const Case cases[] = {
      {"DELETE", "/api/jobs/5", 405, "GET,HEAD"},
      {"GET", "/api/jobs/bulk-retry", 405, "POST"},
      {"GET", "/api/dlq/bulk-purge", 405, "POST"},
      {"GET", "/api/batch-ops/preview", 405, "POST"},
      {"PUT", "/api/dlq/7", 405, "GET,HEAD,DELETE"},
      {"GET", "/api/callbacks/x/complete", 405, "POST"},
      {"GET", "/api/capabilities", 200, nullptr},
      {"HEAD", "/api/capabilities", 200, nullptr},
      // Parameter routes whose handlers refuse before any database work.
      {"GET", "/api/jobs/x", 400, nullptr},
      {"POST", "/api/queues/default/pause", 415, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    auto r = call(router, Request{c.method, c.target, {}, ""});
    EXPECT_EQ(r.status, c.status);
    // Without an expected value the header is not looked at, so these cases do not claim that it
    // is absent.
    if (c.allow) {
      EXPECT_EQ(r.header("allow"), c.allow);
    }
  }
}

TEST(AdminRouterTest, UnknownApiPathsAndTrailingSlashesGetTheFrontEnd) {
  const auto router = admin_router(false);
  for (const char* target : {"/api/nonexistent", "/api/jobs/", "/api", "/api/capabilities/", "/jobs/42"}) {
    // POST gets the page with a 200 as well. A trailing slash makes a different path, so
    // `/api/capabilities/` does not reach the capabilities handler.
    for (const char* method : {"GET", "POST"}) {
      auto r = call(router, Request{method, target, {}, ""});
      EXPECT_EQ(r.status, 200u) << method << " " << target;
      EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8") << target;
    }
  }
}

TEST(AdminRouterTest, CapabilitiesAndNoCrossOriginGrants) {
  auto r = call(admin_router(true), Request{"GET", "/api/capabilities", {{"Origin", "http://evil.example"}}, ""});
  EXPECT_EQ(r.body, R"({"read_only":true,"poll_interval_ms":12000})");
  EXPECT_EQ(r.header("content-type"), "application/json");
  // Without a grant a browser keeps the answer from a page of another origin, even though the
  // request itself is answered normally.
  for (const auto& [name, value] : r.headers) EXPECT_FALSE(name.starts_with("access-control")) << name;

  // A browser's preflight for a cross-origin POST. The 200 grants nothing, since it has no headers
  // at all, and the browser therefore does not go on to send the POST.
  auto options = call(admin_router(false), Request{"OPTIONS", "/api/jobs/5/cancel",
                                                    {{"Origin", "http://evil.example"},
                                                     {"Access-Control-Request-Method", "POST"}},
                                                    ""});
  EXPECT_EQ(options.status, 200u);
  EXPECT_EQ(options.body, "");
  EXPECT_TRUE(options.headers.empty());
}

TEST(AdminRouterTest, RefusesStateChangingRequestsFromOtherOrigins) {
  // Read-only, so that an admitted request is answered 503 without a database.
  const auto router = admin_router(true);
  struct Case {
    const char* origin;  // nullptr: no Origin header
    const char* host;
    unsigned status;
  };
  const Case cases[] = {
      {nullptr, "localhost:3000", 503},
      {"http://localhost:3000", "localhost:3000", 503},
      {"https://LOCALHOST:3000", "localhost:3000", 503},
      {"https://ops.example.com", "ops.example.com", 503},
      {"http://ops.example.com:80", "ops.example.com", 503},
      {"https://ops.example.com", "ops.example.com:443", 503},
      {"http://[::1]:3000", "[::1]:3000", 503},
      {"http://evil.example", "localhost:3000", 403},
      {"http://localhost:3001", "localhost:3000", 403},
      {"null", "localhost:3000", 403},
      {"http://localhost:3000", nullptr, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.origin ? c.origin : "(none)") + " " + (c.host ? c.host : "(none)"));
    HeaderList headers;
    if (c.host) headers.emplace_back("Host", c.host);
    if (c.origin) headers.emplace_back("Origin", c.origin);
    auto r = call(router, Request{"POST", "/api/jobs/5/cancel", headers, ""});
    EXPECT_EQ(r.status, c.status);
    if (c.status == 403) {
      // Checking the text as well ties the 403 to the origin check.
      EXPECT_EQ(r.body, R"({"error":"cross-origin request refused"})");
    }
  }
  // The signed callbacks are machine endpoints: no origin check (this
  // read-only server refuses them with 503, not 403).
  auto callback = call(router, Request{"POST", "/api/callbacks/x/fail",
                                       {{"Origin", "http://evil.example"}, {"Content-Type", "application/json"}},
                                       R"({"error":"e"})"});
  EXPECT_EQ(callback.status, 503u);
}

// The checks run in a fixed order: content type (415), JSON syntax (400), shape (422) and then the
// read-only refusal (503). A client with a malformed request thus gets the same answer whether or
// not the server may write.
TEST(AdminRouterTest, BodyRefusalsComeBeforeTheReadOnlyRefusal) {
  const auto router = admin_router(true);
  struct Case {
    const char* target;
    const char* content_type;  // nullptr: none
    std::string body;
    unsigned status;
    const char* prefix;
  };
  // A `+json` media type with parameters counts as JSON. Cancelling takes no body, so it needs no
  // content type, while pausing requires one even when the body is empty. Pause also has an array
  // form, so `[]` is refused for its length, whereas the callback payload refuses any array.
  // Repeated keys matter just for known members: the doubled `a` inside the unknown `other`
  // passes.
  const Case cases[] = {
      {"/api/jobs/bulk-retry", nullptr, "{}", 415, "Expected request with `Content-Type: application/json`"},
      {"/api/jobs/bulk-retry", "text/plain", "{\"ids\":[]}", 415, "Expected request"},
      {"/api/jobs/bulk-retry", "application/json", "{", 400, "Failed to parse the request body as JSON: "},
      {"/api/jobs/bulk-retry", "application/json", "{} x", 400, "Failed to parse the request body as JSON: "},
      {"/api/jobs/bulk-retry", "application/json", R"({"ids":[1e999]})", 400,
       "Failed to parse the request body as JSON: number overflow parsing '1e999'"},
      {"/api/jobs/bulk-retry", "application/vnd.x+json; charset=utf-8", "{\"ids\":[]}", 503, "{\"error\":\"qel serve"},
      {"/api/jobs/5/cancel", nullptr, "", 503, "{\"error\":\"qel serve is connected to a read-only database; admin "
                                               "actions are disabled\"}"},
      {"/api/queues/q/pause", nullptr, "", 415, "Expected request"},
      {"/api/queues/q/pause", "application/json", "{}", 503, "{\"error\""},
      {"/api/queues/q/pause", "application/json", "[]", 422,
       "Failed to deserialize the JSON body into the target type: invalid length 0, expected struct PausePayload with "
       "1 element"},
      {"/api/queues/q/pause", "text/plain", "", 415, "Expected request"},
      {"/api/callbacks/x/complete", "application/json", "[1]", 422,
       "Failed to deserialize the JSON body into the target type: invalid type: sequence, expected struct "
       "CompletePayload"},
      {"/api/callbacks/x/fail", "application/json", "{}", 422,
       "Failed to deserialize the JSON body into the target type: missing field `error`"},
      {"/api/callbacks/x/fail", "application/json", R"({"error":5})", 422,
       "Failed to deserialize the JSON body into the target type: error: invalid type: integer `5`, expected a string"},
      {"/api/callbacks/x/fail", "application/json", R"({"error":"a","error":"b"})", 422,
       "Failed to deserialize the JSON body into the target type: duplicate field `error`"},
      {"/api/callbacks/x/heartbeat", "application/json", R"({"timeout_seconds":null})", 422,
       "Failed to deserialize the JSON body into the target type: timeout_seconds: invalid type: null, expected f64"},
      {"/api/callbacks/x/complete", nullptr, "{}", 415, "Expected request"},
      {"/api/callbacks/x/complete", "application/json", R"({"payload":null,"other":[1,{"a":1,"a":2}]})", 503,
       "{\"error\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.target) + " " + c.body);
    HeaderList headers;
    if (c.content_type) headers.emplace_back("Content-Type", c.content_type);
    auto r = call(router, Request{"POST", c.target, headers, c.body});
    EXPECT_EQ(r.status, c.status);
    EXPECT_TRUE(r.body.starts_with(c.prefix)) << r.body;
    // Refusals of the body are plain text, while the read-only refusal is JSON and is left out
    // here.
    if (c.status >= 400 && c.status < 500 && c.status != 403) {
      EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    }
  }
  // GET routes answer normally on a read-only server.
  EXPECT_EQ(call(router, Request{"GET", "/api/capabilities", {}, ""}).status, 200u);
}

// PostgreSQL text can hold neither a NUL nor invalid UTF-8, so these would otherwise surface as
// database errors. With no pool in the state, an answer of 400 also shows that nothing tried to
// use one.
TEST(AdminRouterTest, PathParametersPostgresqlWouldRefuseAreRefusedBeforeAnythingReadsThem) {
  const auto router = admin_router(false);
  struct Case {
    const char* method;
    // A string with a length and not a `const char*`, because the last case holds a raw NUL. Its
    // 17 bytes are 10 for `/api/jobs/`, the NUL, and 6 for `/retry`; without the explicit length
    // it would end at the NUL.
    std::string target;
    std::string body;  // sent as JSON when not empty
    const char* refusal;
  };
  // Percent-decoding comes first, then the check on the bytes. `%C0%80` is an overlong form of NUL
  // and `%ED%A0%80` a surrogate, both invalid in UTF-8 although they look like well-formed
  // sequences. The bytes FF, FE and F5 cannot occur in UTF-8 at all.
  const Case cases[] = {
      {"GET", "/api/jobs/%00", "", "Invalid URL: path parameter `id` holds a NUL character (U+0000)"},
      {"GET", "/api/jobs/1%FF", "", "Invalid URL: path parameter `id` is not valid UTF-8"},
      {"GET", "/api/queues/a%00b", "", "Invalid URL: path parameter `queue` holds a NUL character (U+0000)"},
      {"GET", "/api/queues/%C0%80", "", "Invalid URL: path parameter `queue` is not valid UTF-8"},
      {"POST", "/api/queues/%ED%A0%80/pause", "{}", "Invalid URL: path parameter `queue` is not valid UTF-8"},
      // Before the body is read: an unreadable body is not what is refused.
      {"POST", "/api/queues/%00/pause", "{", "Invalid URL: path parameter `queue` holds a NUL character (U+0000)"},
      {"POST", "/api/cron/%00/trigger", "", "Invalid URL: path parameter `name` holds a NUL character (U+0000)"},
      {"POST", "/api/cron/n%FE/pause", "", "Invalid URL: path parameter `name` is not valid UTF-8"},
      {"DELETE", "/api/dlq/%00", "", "Invalid URL: path parameter `id` holds a NUL character (U+0000)"},
      {"POST", "/api/dlq/%F5/retry", "", "Invalid URL: path parameter `id` is not valid UTF-8"},
      {"POST", "/api/callbacks/%00/fail", R"({"error":"e"})",
       "Invalid URL: path parameter `callback_id` holds a NUL character (U+0000)"},
      {"POST", std::string("/api/jobs/\0/retry", 17), "", "Invalid URL: path parameter `id` holds a NUL character (U+0000)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    HeaderList headers;
    if (!c.body.empty()) headers.emplace_back("Content-Type", "application/json");
    auto r = call(router, Request{c.method, c.target, headers, c.body});
    EXPECT_EQ(r.status, 400u);
    EXPECT_EQ(r.header("content-type"), "text/plain; charset=utf-8");
    EXPECT_EQ(r.body, c.refusal);
  }
  // Decoded text that is merely unusual reaches the handler, which needs
  // no database to refuse these.
  auto id = call(router, Request{"GET", "/api/jobs/caf%C3%A9", {}, ""});
  EXPECT_EQ(id.status, 400u);
  // The refusal quotes the decoded text: `%C3%A9` appears as the two bytes of é.
  EXPECT_EQ(id.body, "Invalid URL: Cannot parse `caf\xC3\xA9` to a `i64`");
}

TEST(AppStateTest, PollIntervalIsTheTimeToLiveButNeverBelowFiveSeconds) {
  using std::chrono::seconds;
  // Below five seconds the floor applies, so 0 and 2 seconds both give 5000.
  EXPECT_EQ(poll_interval_ms(seconds(0)), 5000u);
  EXPECT_EQ(poll_interval_ms(seconds(2)), 5000u);
  EXPECT_EQ(poll_interval_ms(seconds(5)), 5000u);
  EXPECT_EQ(poll_interval_ms(seconds(6)), 6000u);
  // The result is in milliseconds and is not rounded to whole seconds, so one millisecond above
  // the floor is kept.
  EXPECT_EQ(poll_interval_ms(std::chrono::milliseconds(5001)), 5001u);
  EXPECT_EQ(poll_interval_ms(seconds(30)), 30000u);
  // The longest time-to-live, far past what nanoseconds can count.
  EXPECT_EQ(poll_interval_ms(seconds(kMaxCacheTtlSeconds)), kMaxCacheTtlSeconds * 1000);
  // Such a time-to-live must not overflow when the cache works out an expiry. If it wrapped round
  // to the past, the entry stored next would already count as expired.
  DashboardCaches caches{seconds(kMaxCacheTtlSeconds)};
  int hits = 0;
  // The first call finds the cache empty and runs the loader, which hands over its result at once
  // through `finish`.
  caches.stats.get_or_load([](BodyCache::Outcome) {},
                           [](auto finish) { finish(std::make_shared<const CachedRead>(CachedRead{"x", {}})); });
  // The second call has to be answered from the stored entry. Running its loader fails the test,
  // and the outcome must be delivered within the call, since `hits` is read right after it.
  caches.stats.get_or_load([&](BodyCache::Outcome) { ++hits; }, [](auto) { FAIL() << "loaded again"; });
  EXPECT_EQ(hits, 1);
}

}  // namespace
}  // namespace qel::ui
