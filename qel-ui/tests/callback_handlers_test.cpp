// The signed callback routes called as plain functions, on both servers that
// carry them (the admin server and the callback-only receiver), against a
// real database: each refusal is answered with its own status and text, in
// the order the routes check (body type, then signature, then id, then
// body shape), and none of them touches the job. The end-to-end tests keep
// what the wire shows: completions, failures and heartbeats in both
// engines, the start-up checks, the receiver's prefix and its logging.
#include <blake3.h>
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>
#include <vector>

#include "app.h"
#include "callback_key.h"
#include "callback_router.h"
#include "test_database.h"

namespace qel::ui {
namespace {

CallbackKey test_key() { return callback_test_key(); }

std::string sign(const std::string& callback_id) {
  const auto key = test_key();
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, callback_id.data(), callback_id.size());
  std::uint8_t hash[BLAKE3_OUT_LEN];
  blake3_hasher_finalize(&hasher, hash, BLAKE3_OUT_LEN);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (auto b : hash) {
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
  }
  return hex;
}

constexpr const char* kCallbackId = "5b0f4a52-6c3e-4f6e-9a43-1f2d3c4b5a69";

struct Case {
  const char* name;
  std::string path;  // after /api/callbacks/
  std::optional<std::string> signature;
  bool json = true;  // the content type says JSON
  std::string body;
  unsigned status;
  // The whole answer, or (when `exact` is false) how it begins.
  std::string answer;
  bool exact = true;
};

class CallbackHandlers : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    // A job a worker holds waiting for the callback, as workers make it.
    exec("INSERT INTO qel.jobs (kind, queue, state, run_at) VALUES ('k', 'q', 'available', "
         "now() - interval '1 second')");
    exec(std::string("UPDATE qel.jobs_hot SET state = 'waiting_external', attempt = 1, run_lease = 1, "
                     "attempted_at = now(), heartbeat_at = now(), deadline_at = now() + interval '5 minutes', "
                     "callback_id = '") +
         kCallbackId + "', callback_timeout_at = now() + interval '1 hour'");
  }

  void TearDown() override {
    router_.reset();
    while (threads_ && threads_.use_count() > 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  void exec(const std::string& sql) {
    auto conn = db_.pool().acquire();
    ASSERT_TRUE(conn);
    auto r = (*conn)->execute(sql, db::Params{});
    ASSERT_TRUE(r) << r.error().message;
  }

  std::string job_facts() {
    auto conn = db_.pool().acquire();
    EXPECT_TRUE(conn);
    auto r = (*conn)->query("SELECT state::text || ' ' || callback_timeout_at::text FROM qel.jobs");
    EXPECT_TRUE(r && r->rows() == 1);
    return r && r->rows() == 1 ? std::string(r->text(0, 0)) : "";
  }

  // The admin server (parameter true) or the receiver.
  const Router& router() {
    auto state = AppState::create(db_.pool().shared_from_this(), false, std::chrono::milliseconds(0), test_key(),
                                  false);
    threads_ = state.db_threads;
    if (GetParam()) {
      router_ = std::make_unique<Router>(std::move(state), admin_routes(), RouterOptions{true, true, true});
    } else {
      router_ = std::make_unique<Router>(build_callback_router(std::move(state), "/api/callbacks"));
    }
    return *router_;
  }

  static Response call(const Router& router, const Case& c) {
    // As every client sends it: the receiver answers only with one Host.
    Request request{"POST", "/api/callbacks/" + c.path, {{"host", "127.0.0.1:8080"}}, c.body};
    if (c.json) request.headers.push_back({"content-type", "application/json"});
    if (c.signature) request.headers.push_back({"x-qel-signature", *c.signature});
    std::promise<Response> answered;
    router.handle(std::move(request), [&](Response r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
  }

  qel::testing::TestDatabase db_;
  std::shared_ptr<BlockingPool> threads_;
  std::unique_ptr<Router> router_;
};

TEST_P(CallbackHandlers, RefusalsAreAnsweredInOrderAndChangeNothing) {
  const std::string id = kCallbackId;
  const std::string signature = sign(id);
  const std::string not_uuid_signature = sign("not-a-uuid");
  const std::string missing = R"({"error":"missing X-Qel-Signature header"})";
  const std::string invalid = R"({"error":"invalid callback signature"})";
  const std::string unreadable = R"({"error":"invalid X-Qel-Signature header"})";
  const std::string deserialize = "Failed to deserialize the JSON body into the target type: ";
  std::vector<Case> cases;
  for (const std::string action : {"complete", "fail", "heartbeat"}) {
    const std::string body = action == "fail" ? R"({"error":"x"})" : "{}";
    const auto path = id + "/" + action;
    cases.push_back({"no signature", path, std::nullopt, true, body, 401, missing});
    cases.push_back({"zero signature", path, std::string(64, '0'), true, body, 401, invalid});
    cases.push_back({"short signature", path, signature.substr(0, 63), true, body, 401, invalid});
    cases.push_back({"signature not ASCII", path, signature.substr(0, 63) + "\xc3\xa9", true, body, 401, unreadable});
    // Without a JSON content type the body is refused first, signature or not.
    cases.push_back({"no JSON content type", path, std::nullopt, false, "{}", 415,
                     "Expected request with `Content-Type: application/json`"});
    // A signed id that is not a UUID passes the signature and is refused as such.
    cases.push_back({"signed id that is no UUID", "not-a-uuid/" + action, not_uuid_signature, true, body, 400,
                     R"({"error":"validation error: )", false});
  }
  // A failure's body must carry exactly one error text.
  for (const std::string body : {R"({"error":5})", "{}", R"({"error":"a","error":"b"})"}) {
    cases.push_back({"fail body of the wrong shape", id + "/fail", signature, true, body, 422, deserialize, false});
  }
  cases.push_back({"fail body that is no JSON", id + "/fail", signature, true, R"({"error":)", 400,
                   "Failed to parse the request body as JSON: ", false});

  const auto before = job_facts();
  const auto& r = router();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + ": " + c.path + " " + c.body);
    const auto answer = call(r, c);
    EXPECT_EQ(answer.status, c.status);
    if (c.exact) {
      EXPECT_EQ(answer.body, c.answer);
    } else {
      EXPECT_EQ(answer.body.substr(0, c.answer.size()), c.answer);
    }
  }
  EXPECT_EQ(job_facts(), before);
  EXPECT_EQ(before.substr(0, 17), "waiting_external ");
}

INSTANTIATE_TEST_SUITE_P(Servers, CallbackHandlers, ::testing::Values(true, false),
                         [](const ::testing::TestParamInfo<bool>& server) {
                           return server.param ? "AdminServer" : "Receiver";
                         });

}  // namespace
}  // namespace qel::ui
