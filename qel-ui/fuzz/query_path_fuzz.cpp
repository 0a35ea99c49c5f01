// Feeds arbitrary bytes to the query-string reader and to the router's path
// matching, as a client could send them in a request's target. Beyond not
// crashing, it holds them to their contract: a refusal is a 400 in UTF-8
// text without NUL, and no text they hand on holds a NUL or is not UTF-8.
//
// The input's first byte chooses what reads it; the rest is the text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extract.h"
#include "handlers/request_shapes.h"
#include "router.h"

namespace {

using namespace qel;
using namespace qel::ui;

void require(bool condition) {
  if (!condition) std::abort();
}

void require_refusal(const Response& r) {
  require(r.status == 400);
  require(!text_fault(r.body));
}

void require_fit(const std::optional<std::string>& text) { require(!text || !text_fault(*text)); }

template <class T>
void check(const Result<T, Response>& r) {
  if (!r) require_refusal(r.error());
}

void read_query(std::string_view query) {
  QueryReader reader(query);
  auto kind = reader.text("kind");
  check(kind);
  if (kind) require_fit(*kind);
  check(reader.integer("limit"));
  check(reader.integer32("minutes"));
  auto jobs = read_list_jobs_query(query);
  check(jobs);
  if (jobs) require_fit(jobs->kind), require_fit(jobs->queue), require_fit(jobs->tag);
  auto dlq = read_list_dlq_query(query);
  check(dlq);
  if (dlq) require_fit(dlq->kind), require_fit(dlq->queue), require_fit(dlq->tag);
}

// A router whose handlers need no database: each answers with its path
// parameters, which must all be text PostgreSQL takes.
const Router& router() {
  static const Router r = [] {
    Handler echo = immediate([](const AppState&, Call& call) {
      for (const auto& p : call.params) require(!text_fault(p));
      return json_ok("{}");
    });
    std::vector<Route> routes{
        {"GET", "/api/jobs/{id}", BodyKind::None, echo},
        {"POST", "/api/queues/{queue}/pause", BodyKind::Json, echo},
        {"POST", "/api/callbacks/{callback_id}/{action}", BodyKind::Json, echo},
    };
    return Router(AppState::create(nullptr, false, std::chrono::seconds(5), std::nullopt, false), std::move(routes),
                  RouterOptions{});
  }();
  return r;
}

void route(std::string target) {
  HeaderList headers{{"Content-Type", "application/json"}};
  router().handle(Request{"POST", std::move(target), headers, "{}"}, [](Response r) {
    require(r.status == 200 || r.status == 400 || r.status == 404 || r.status == 405);
    if (r.status == 400) require(!text_fault(r.body));
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 4) {
    case 0:
      read_query(text);
      break;
    case 1:
      require(percent_decode(text, false).size() <= text.size());
      require(percent_decode(text, true).size() <= text.size());
      break;
    case 2:
      route("/api/queues/" + std::string(text) + "/pause");
      break;
    default:
      route(std::string(text));
      break;
  }
  return 0;
}
