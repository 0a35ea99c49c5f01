// The admin router on arbitrary requests: the real table of admin routes,
// whose handlers are swapped for probes that need no database, behind both
// the server's options and none of them. Whatever the method, target,
// headers and body, the router answers exactly once with a valid status,
// decides the same way from the head alone as with the body, and hands a
// handler exactly the parameters and body its registration promises.
//
// Input: the method, the target, then one header per line ("name: value")
// up to an empty line; the rest is the body. Lines end at "\n".
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app.h"
#include "router.h"
#include "state.h"

namespace {

using namespace qel::ui;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "router_fuzz: %s\n", what);
  std::abort();
}

void require(bool condition, const char* what) {
  if (!condition) fail(what);
}

std::size_t parameter_count(std::string_view pattern) {
  std::size_t n = 0;
  for (auto open = pattern.find("/{"); open != std::string_view::npos; open = pattern.find("/{", open + 1)) ++n;
  return n;
}

// Answers 299 so that a probe's answer is told from every answer the router
// gives by itself, after checking what the registration promised.
Handler probe(const Route& route) {
  const auto params = parameter_count(route.pattern);
  const auto body = route.body;
  return [params, body](const AppState&, Call call, Respond respond) {
    require(call.params.size() == params, "a handler got another number of path parameters than its pattern has");
    const bool wants_body =
        body == BodyKind::Json || (body == BodyKind::OptionalJson && call.request.header("content-type"));
    require(call.body.has_value() == wants_body, "a handler got a body it did not ask for, or none it asked for");
    respond(Response{299, {}, ""});
  };
}

Router probed_router(RouterOptions options) {
  auto routes = admin_routes();
  for (auto& route : routes) route.handler = probe(route);
  return Router(AppState::create(nullptr, false, std::chrono::seconds(1), std::nullopt, false), std::move(routes),
                options);
}

// Cuts the next line off `input` (without its "\n"); the whole rest when
// there is no "\n".
std::string_view take_line(std::string_view& input) {
  const auto end = input.find('\n');
  auto line = input.substr(0, end);
  input.remove_prefix(end == std::string_view::npos ? input.size() : end + 1);
  return line;
}

Request parse(std::string_view input) {
  Request request;
  request.method = std::string(take_line(input));
  request.target = std::string(take_line(input));
  while (!input.empty()) {
    const auto line = take_line(input);
    if (line.empty()) break;
    const auto colon = line.find(':');
    auto value = colon == std::string_view::npos ? std::string_view() : line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
  }
  request.body = std::string(input);
  return request;
}

void check(const Router& router, const Request& request) {
  const auto early = router.admit(Request{request.method, request.target, request.headers, ""}).answer;
  std::vector<Response> answers;
  router.handle(request, [&](Response r) { answers.push_back(std::move(r)); });
  require(answers.size() == 1, "the router did not answer exactly once");
  const auto& answer = answers.front();
  require(answer.status >= 100 && answer.status <= 599, "an answer's status is out of range");
  if (early) require(answer.status == early->status, "the head alone decided otherwise than the whole request");
  if (answer.status == 405) require(answer.header("allow").has_value(), "a 405 answer names no allowed method");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Built once: a router is immutable and shared, as in the server.
  static const Router guarded = probed_router(RouterOptions{true, true, true});
  static const Router bare = probed_router(RouterOptions{false, false, false});
  const auto request = parse(std::string_view(reinterpret_cast<const char*>(data), size));
  check(guarded, request);
  check(bare, request);
  return 0;
}
