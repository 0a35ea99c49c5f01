// Which Host headers a server answers: the policy alone, then its place in
// front of the router.
#include "host_policy.h"

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <vector>

#include "app.h"
#include "router.h"
#include "state.h"

namespace qel::ui {
namespace {

// Builds a restricted policy for input that must be accepted. A refusal is recorded as a test
// failure along with its error text, so tests that expect a refusal call HostPolicy::restricted
// directly and look at the result themselves.
HostPolicy policy(std::string_view bound, std::vector<std::string> allowed = {}) {
  auto p = HostPolicy::restricted(bound, allowed);
  EXPECT_TRUE(p) << (p ? "" : p.error());
  return std::move(p).value();
}

// Each row is put to four policies that differ in bind address or allow list, so the pattern of
// true and false tells which rule admitted a host. Loopback hosts are true in all four columns:
// they are answered even by the server bound to a LAN address.
TEST(HostPolicyTest, LoopbackAndTheBoundAddressAreAnsweredAndNothingElse) {
  const auto on_loopback = policy("127.0.0.1");
  const auto on_lan = policy("192.168.10.5");
  const auto on_v6 = policy("::1");
  // Same bind address as on_loopback, so a row that is true only here was admitted by the allow
  // list. The entries cover a name, an IPv4 address and a bracketed IPv6 address, all without a
  // port, since a match ignores the port.
  const auto named = policy("127.0.0.1", {"ops.example.com", "10.0.0.7", "[2001:db8::7]"});
  // The flags follow the order in which the policies are declared above; a new policy needs its
  // own column in every row.
  struct Case {
    const char* host;
    bool loopback, lan, v6, named;
  };
  const Case cases[] = {
      {"localhost", true, true, true, true},
      {"localhost:3000", true, true, true, true},
      {"LOCALHOST:3000", true, true, true, true},
      {"localhost.", true, true, true, true},
      {"localhost.:3000", true, true, true, true},
      {"app.localhost:3000", true, true, true, true},
      {"127.0.0.1", true, true, true, true},
      {"127.0.0.1:3000", true, true, true, true},
      {"127.8.9.10:80", true, true, true, true},
      {"[::1]", true, true, true, true},
      {"[::1]:3000", true, true, true, true},
      {"[0:0:0:0:0:0:0:1]:3000", true, true, true, true},
      {"[::ffff:127.0.0.1]:3000", true, true, true, true},
      {" localhost:3000 ", true, true, true, true},
      {"localhost:", true, true, true, true},
      {"127.0.0.1.:3000", true, true, true, true},
      {"[::ffff:7f00:1]", true, true, true, true},
      // The bound address, when not a wildcard.
      {"192.168.10.5:3000", false, true, false, false},
      {"192.168.10.6:3000", false, false, false, false},
      // Names and addresses allowed by the operator, port and case aside.
      {"ops.example.com", false, false, false, true},
      {"OPS.Example.COM.:443", false, false, false, true},
      {"10.0.0.7:3000", false, false, false, true},
      {"[2001:DB8:0::7]:8443", false, false, false, true},
      // Rebinding and look-alikes.
      {"evil.example", false, false, false, false},
      {"evil.example:3000", false, false, false, false},
      {"localhost.evil.example", false, false, false, false},
      {"evillocalhost", false, false, false, false},
      {"ops.example.com.evil.example", false, false, false, false},
      {"128.0.0.1", false, false, false, false},
      {"127.1", false, false, false, false},
      {"0x7f.0.0.1", false, false, false, false},
      // Not a host at all.
      {"", false, false, false, false},
      {":3000", false, false, false, false},
      {"localhost:abc", false, false, false, false},
      {"localhost:3000:3000", false, false, false, false},
      {"::1", false, false, false, false},
      {"[::1", false, false, false, false},
      {"[::1]x", false, false, false, false},
      {"[fe80::1%25eth0]", false, false, false, false},
      {"user@localhost", false, false, false, false},
      {"local%68ost", false, false, false, false},
      {"localhost/x", false, false, false, false},
      {".", false, false, false, false},
      {"[::127.0.0.1]", false, false, false, false},
      {"[v1.x]", false, false, false, false},
      {"loc!alhost", false, false, false, false},
      {"localhost:+80", false, false, false, false},
      // A name that only begins like an address is a name.
      {"127.0.0.1e:3000", false, false, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("Host: ") + c.host);
    EXPECT_EQ(on_loopback.admits(c.host), c.loopback);
    EXPECT_EQ(on_lan.admits(c.host), c.lan);
    EXPECT_EQ(on_v6.admits(c.host), c.v6);
    EXPECT_EQ(named.admits(c.host), c.named);
    // The open policy admits the malformed and empty rows too, so it skips the syntax check along
    // with the comparison.
    EXPECT_TRUE(HostPolicy::any().admits(c.host));
  }
}

// A wildcard bind address does not say under which name clients will reach the server, so the
// policy cannot be derived from it and the operator has to supply one.
TEST(HostPolicyTest, AWildcardBindNeedsAnAllowListAndAStarAdmitsAnyHost) {
  for (const char* wildcard : {"0.0.0.0", "::", "[::]", "0:0:0:0:0:0:0:0", ""}) {
    SCOPED_TRACE(wildcard);
    EXPECT_TRUE(is_wildcard_address(wildcard));
    auto refused = HostPolicy::restricted(wildcard, {});
    // Stops here if a policy was built after all, because error() is read next.
    ASSERT_FALSE(refused);
    // Only the option to set and the reason for it are looked for, so the rest of the message can
    // be reworded freely.
    EXPECT_NE(refused.error().find("--allowed-host"), std::string::npos);
    EXPECT_NE(refused.error().find("DNS rebinding"), std::string::npos);
    // Blank entries (a trailing comma in a list) name nothing.
    EXPECT_FALSE(HostPolicy::restricted(wildcard, {"", " "}));
    // One real entry is enough to lift the refusal. Loopback stays admitted, but the wildcard
    // address itself is not, unlike a specific bound address, which is answered as a Host.
    auto named = policy(wildcard, {"ops.example.com"});
    EXPECT_TRUE(named.admits("ops.example.com:3000"));
    EXPECT_TRUE(named.admits("localhost:3000"));
    EXPECT_FALSE(named.admits("0.0.0.0:3000"));
    EXPECT_FALSE(named.admits("evil.example"));
    // A star counts as an entry, so it also satisfies the wildcard bind, and it turns the
    // restricted policy into one that admits everything.
    auto star = policy(wildcard, {"*"});
    EXPECT_TRUE(star.admits_any());
    EXPECT_TRUE(star.admits("evil.example"));
  }
  EXPECT_FALSE(is_wildcard_address("127.0.0.1"));
  EXPECT_FALSE(is_wildcard_address("localhost"));
  // A name to bind to is answered as well.
  EXPECT_TRUE(policy("myhost.lan").admits("MyHost.lan:3000"));
  // An entry that is no host is refused at start, naming it.
  auto bad = HostPolicy::restricted("127.0.0.1", {"ops.example.com", "bad host"});
  ASSERT_FALSE(bad);
  // The message quotes the faulty entry, not the valid one before it in the list.
  EXPECT_EQ(bad.error(), "allowed host 'bad host' is not a host name or IP address");
}

// The headers are counted before the policy is asked: two identical admissible values are still
// Repeated. Header names match without regard to case, and X-Forwarded-Host neither counts as a
// Host nor affects the result.
TEST(HostPolicyTest, ExactlyOneHostHeaderIsRequired) {
  const auto p = policy("127.0.0.1");
  struct Case {
    HeaderList headers;
    HostCheck expected;
  };
  const Case cases[] = {
      {{{"Host", "localhost:3000"}}, HostCheck::Admitted},
      {{{"hOsT", "localhost:3000"}, {"X-Forwarded-Host", "evil.example"}}, HostCheck::Admitted},
      {{}, HostCheck::Missing},
      {{{"X-Host", "localhost"}}, HostCheck::Missing},
      {{{"Host", "localhost:3000"}, {"Host", "localhost:3000"}}, HostCheck::Repeated},
      {{{"Host", "localhost:3000"}, {"host", "evil.example"}}, HostCheck::Repeated},
      {{{"Host", "evil.example"}}, HostCheck::NotAllowed},
  };
  for (const auto& c : cases) {
    // The failure text shows the first header's value; the row without headers has no element 0 to
    // show.
    EXPECT_EQ(check_host(p, c.headers), c.expected) << (c.headers.empty() ? "(none)" : c.headers[0].second);
  }
  // Any host still means one Host header.
  EXPECT_EQ(check_host(HostPolicy::any(), {{"Host", "evil.example"}}), HostCheck::Admitted);
  EXPECT_EQ(check_host(HostPolicy::any(), {}), HostCheck::Missing);
}

// Turns the router's callback into a return value. get() blocks until the handler responds, on
// whichever thread that happens, and has no timeout, so a route that never answers hangs the test.
Response call(const Router& router, Request request) {
  std::promise<Response> answer;
  router.handle(std::move(request), [&](Response r) { answer.set_value(std::move(r)); });
  return answer.get_future().get();
}

TEST(HostPolicyTest, TheRouterRefusesAnotherHostBeforeAnythingElse) {
  // Read-only, so that an admitted state-changing request is answered 503
  // without a database.
  auto state = AppState::create(nullptr, true, std::chrono::seconds(5), std::nullopt, false);
  // The real admin routes are used, so the refusals are checked against paths the server serves;
  // /healthz is added as the one exempt path.
  auto routes = admin_routes();
  routes.push_back(Route{"GET", "/healthz", BodyKind::None,
                         [](const AppState&, Call, Respond respond) { respond(Response::text(200, "ok")); }, false,
                         std::nullopt});
  // The exemption is given to the guard by path; the route entry itself carries no mark of it.
  const Router router(std::move(state), std::move(routes), RouterOptions{true, true, true},
                      HostGuard{policy("127.0.0.1"), {"/healthz"}});
  struct Case {
    const char* method;
    const char* target;
    HeaderList headers;
    unsigned status;
    const char* body;  // nullptr: not compared
  };
  // The statuses show the order of the checks. An unknown path under a foreign host gets 400, not
  // 404. With an admitted host, a foreign Origin gets 403 although the server is read-only, and
  // the same request without an Origin gets 503, so the origin check comes before the read-only
  // one.
  const Case cases[] = {
      // The rebinding attack: Host and Origin agree, on the attacker's name.
      {"POST", "/api/queues/q/pause", {{"Host", "evil.example:3000"}, {"Origin", "http://evil.example:3000"}}, 400,
       R"({"error":"host not allowed"})"},
      {"GET", "/api/capabilities", {{"Host", "evil.example:3000"}}, 400, R"({"error":"host not allowed"})"},
      {"GET", "/", {{"Host", "evil.example"}}, 400, R"({"error":"host not allowed"})"},
      {"OPTIONS", "/api/jobs", {{"Host", "evil.example"}}, 400, R"({"error":"host not allowed"})"},
      {"GET", "/no/such/api", {{"Host", "evil.example"}}, 400, R"({"error":"host not allowed"})"},
      {"GET", "/api/capabilities", {}, 400, R"({"error":"missing Host header"})"},
      {"GET", "/api/capabilities", {{"Host", "localhost"}, {"Host", "localhost"}}, 400,
       R"({"error":"more than one Host header"})"},
      // Before the body: a wrong content type is not what the answer says.
      {"POST", "/api/jobs/bulk-retry", {{"Host", "evil.example"}, {"Content-Type", "text/plain"}}, 400,
       R"({"error":"host not allowed"})"},
      // Admitted hosts reach the rest of the checks.
      {"GET", "/api/capabilities", {{"Host", "localhost:3000"}}, 200, nullptr},
      {"GET", "/api/capabilities", {{"Host", "[::1]:3000"}}, 200, nullptr},
      {"POST", "/api/jobs/5/cancel", {{"Host", "127.0.0.1:3000"}, {"Origin", "http://evil.example"}}, 403, nullptr},
      {"POST", "/api/jobs/5/cancel", {{"Host", "127.0.0.1:3000"}}, 503, nullptr},
      // A route marked exempt answers under any Host, or none.
      {"GET", "/healthz", {{"Host", "lb.internal"}}, 200, "ok"},
      {"GET", "/healthz", {}, 200, "ok"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target + " " + (c.headers.empty() ? "" : c.headers[0].second));
    // admit() sees the request with an empty body, as it stands when only the head has arrived;
    // handle(), through call(), gets the complete one.
    auto admitted = router.admit(Request{c.method, c.target, c.headers, ""}).answer;
    auto r = call(router, Request{c.method, c.target, c.headers, "{}"});
    EXPECT_EQ(r.status, c.status);
    if (c.body) {
      EXPECT_EQ(r.body, c.body);
    }
    // A Host refusal must already come from admit(), before any body is read. The other rows leave
    // open which of the two stages answers.
    if (c.status == 400) {
      ASSERT_TRUE(admitted);
      EXPECT_EQ(admitted->status, 400u);
    }
  }
}

// Both sides are reduced to a lower-cased host and port before they are compared, and anything
// that does not parse as an authority is never the same origin.
TEST(SameOriginTest, ComparesHostAndPortLowerCasedWithDefaultPortsAside) {
  struct Case {
    const char* origin;
    const char* host;
    bool same;
  };
  const Case cases[] = {
      {"http://localhost:3000", "localhost:3000", true},
      {"http://LocalHost:3000", "localhost:3000", true},
      {"https://ops.example.com", "ops.example.com:443", true},
      {"https://ops.example.com:443", "ops.example.com:80", true},
      {"http://ops.example.com:80/", "ops.example.com", true},
      {"http://localhost:", "localhost", true},
      {"http://[::1]:3000", "[::1]:3000", true},
      {"http://127.0.0.1e:3000", "127.0.0.1e:3000", true},
      {"http://localhost:3001", "localhost:3000", false},
      {"http://localhost:3000", "localhost", false},
      {"http://evil.example", "localhost:3000", false},
      {"http://[::1]:3000", "[0::1]:3000", false},  // compared as written, as browsers write both
      {"null", "localhost:3000", false},
      {"http://", "localhost", false},
      {"http://localhost", "", false},
      // Text that is no authority names no host, even when both agree.
      {"http://a b:80", "a b", false},
      {"http://user@localhost", "user@localhost", false},
      {"http://localhost:x", "localhost:x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(same_origin(c.origin, c.host), c.same) << c.origin << " / " << c.host;
}

}  // namespace
}  // namespace qel::ui
