// Feeds arbitrary bytes to one connection of the HTTP server, through the
// same session and parser a real connection uses, with a router of a few
// routes that need no database. Whatever the bytes, the process must live
// and every answer the server writes must be a well-formed status line.
//
// Each input costs a socket pair and an event loop, about a hundred inputs a
// second, so the replay in CI runs fewer mutations here than elsewhere:
// replay-runs: 2000
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "http/server.h"
#include "router.h"
#include "state.h"
#include "util/log.h"

namespace {

std::shared_ptr<const qel::ui::Router> fuzz_router() {
  using namespace qel::ui;
  auto state = AppState::create(nullptr, false, std::chrono::milliseconds(0), std::nullopt, false);
  std::vector<Route> routes{
      {"GET", "/api/items/{id}", BodyKind::None,
       immediate([](const AppState&, const Call& call) { return json_ok("\"" + call.params.at(0) + "\""); }), false},
      {"POST", "/api/items", BodyKind::Json,
       immediate([](const AppState&, const Call& call) { return json_ok(std::to_string(call.request.body.size())); }),
       false},
      {"POST", "/raw", BodyKind::None,
       immediate([](const AppState&, const Call& call) { return json_ok(std::to_string(call.request.body.size())); }),
       false},
  };
  return std::make_shared<const Router>(std::move(state), std::move(routes), RouterOptions{false, true, true});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const auto router = [] {
    qel::log::Filter quiet;
    quiet.default_level = spdlog::level::off;
    qel::log::set_filter(quiet);
    return fuzz_router();
  }();
  qel::ui::ServerOptions options;
  options.idle_timeout = std::chrono::seconds(5);
  const auto answer =
      qel::ui::exchange(router, std::string_view(reinterpret_cast<const char*>(data), size), options);
  if (!answer.empty() && !answer.starts_with("HTTP/1.1 ")) std::abort();
  return 0;
}
