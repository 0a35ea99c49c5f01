// Feeds arbitrary bytes to the request body reader and to the readers of the
// common body shapes, as a client could send them to any JSON route. Beyond
// not crashing, it holds the reader to its contract: every refusal is a 400
// or 422 in UTF-8 text without NUL, a tree it accepts nests at most
// kMaxJsonDepth deep, and no text it hands on holds a NUL or is not UTF-8.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "extract.h"
#include "handlers/callbacks.h"
#include "handlers/request_shapes.h"

namespace {

using namespace qel;
using namespace qel::ui;

void require(bool condition) {
  if (!condition) std::abort();
}

void require_refusal(const Response& r, unsigned status) {
  require(r.status == status);
  require(!text_fault(r.body));
}

size_t depth_of(const Json& value) {
  size_t deepest = 0;
  if (value.is_structured()) {
    for (const auto& member : value) deepest = std::max(deepest, depth_of(member));
    return deepest + 1;
  }
  return 0;
}

void require_fit(const std::optional<std::string>& text) { require(!text || !text_fault(*text)); }

// Reads a fresh copy of the body with `read`; what it refuses is a 422.
template <class Read>
void read_shape(const JsonBody& parsed, Read read) {
  JsonBody body = parsed;  // the depth is bounded: copying it is safe
  auto r = read(body);
  if (!r) require_refusal(r.error(), 422);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto parsed = parse_json_body(text);
  if (!parsed) {
    require_refusal(parsed.error(), 400);
    return 0;
  }
  require(depth_of(parsed->value) <= kMaxJsonDepth);

  read_shape(*parsed, [](JsonBody& b) {
    auto p = read_bulk_filter_payload(b);
    if (p) require_fit(p->kind), require_fit(p->queue), require_fit(p->tag);
    return p;
  });
  read_shape(*parsed, [](JsonBody& b) { return read_bulk_ids_payload(b); });
  read_shape(*parsed, [](JsonBody& b) {
    auto p = read_batch_operation_payload(b);
    if (p) require_fit(p->submitted_by), require(depth_of(p->spec) < kMaxJsonDepth);
    return p;
  });
  read_shape(*parsed, [](JsonBody& b) {
    auto p = read_paused_by_payload(b, "struct PausePayload");
    if (p) require_fit(*p);
    return p;
  });
  read_shape(*parsed, [](JsonBody& b) {
    auto p = read_fail_payload(b);
    if (p) require_fit(*p);
    return p;
  });
  return 0;
}
