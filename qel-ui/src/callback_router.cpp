/*
 * Checks callbacks by a keyed hash of their id and builds the router that receives them. A check
 * settles the cases without a key first, then the header's presence and characters, and only then
 * computes the hash. The router's path prefix is normalized before the callback routes are built
 * from it, and the monitoring routes are appended without that prefix.
 */
#include "callback_router.h"

#include <blake3.h>

#include "handlers/callbacks.h"
#include "handlers/monitoring.h"
#include "util/hex.h"

namespace qel::ui {
namespace {

bool visible_header_text(std::string_view value) {
  for (unsigned char c : value) {
    if (c != '\t' && (c < 32 || c > 126)) return false;
  }
  return true;
}

// Unicode white space as UTF-8: the ASCII ones and U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
size_t leading_space(std::string_view s) {
  // Read as unsigned, since a plain char may be signed and a byte such as 0xC2 would then never
  // equal the constants below.
  auto u = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  if (std::string_view("\t\n\v\f\r ").find(s[0]) != std::string_view::npos) return 1;
  if (s.size() >= 2 && u(0) == 0xC2 && (u(1) == 0x85 || u(1) == 0xA0)) return 2;
  if (s.size() >= 3) {
    const unsigned a = u(0), b = u(1), c = u(2);
    if (a == 0xE1 && b == 0x9A && c == 0x80) return 3;
    if (a == 0xE2 && b == 0x80 && ((c >= 0x80 && c <= 0x8A) || c == 0xA8 || c == 0xA9 || c == 0xAF)) return 3;
    if (a == 0xE2 && b == 0x81 && c == 0x9F) return 3;
    if (a == 0xE3 && b == 0x80 && c == 0x80) return 3;
  }
  return 0;
}

// A suffix counts only when leading_space consumes exactly all of it. For "a" followed by C2 A0,
// the last byte alone gives 0 and the last two give 2, so both go together and no character is
// split.
size_t trailing_space(std::string_view s) {
  for (size_t n : {1u, 2u, 3u}) {
    if (s.size() >= n && leading_space(s.substr(s.size() - n)) == n) return n;
  }
  return 0;
}

}  // namespace

bool signature_matches(const CallbackKey& key, std::string_view message, std::string_view signature) {
  std::uint8_t expected[BLAKE3_OUT_LEN];
  blake3_hasher hasher;
  blake3_hasher_init_keyed(&hasher, key.data());
  blake3_hasher_update(&hasher, message.data(), message.size());
  blake3_hasher_finalize(&hasher, expected, BLAKE3_OUT_LEN);
  std::uint8_t given[BLAKE3_OUT_LEN];
  if (!util::decode_hex(signature, given)) return false;
  // Every byte compared, so that the time taken tells nothing of where the
  // first difference is.
  std::uint8_t differ = 0;
  for (size_t i = 0; i < BLAKE3_OUT_LEN; ++i) differ |= static_cast<std::uint8_t>(expected[i] ^ given[i]);
  return differ == 0;
}

Result<void, ApiError> verify_callback_signature(const Request& request, std::string_view callback_id,
                                                 const AppState& state) {
  const auto header = request.header("x-qel-signature");
  // Without a key nothing can be verified: the request passes only if unsigned callbacks are
  // allowed, whatever header it carries, and is otherwise refused.
  if (!state.callback_secret) {
    if (state.allow_unsigned_callbacks) return {};
    return Err{ApiError(ApiError::Unauthorized{header ? "invalid callback signature" : "missing X-Qel-Signature header"})};
  }
  if (!header) return Err{ApiError(ApiError::Unauthorized{"missing X-Qel-Signature header"})};
  if (!visible_header_text(*header)) return Err{ApiError(ApiError::Unauthorized{"invalid X-Qel-Signature header"})};
  if (!signature_matches(*state.callback_secret, callback_id, *header)) {
    return Err{ApiError(ApiError::Unauthorized{"invalid callback signature"})};
  }
  return {};
}

// White space goes first, so that a slash behind it is reached: " api/ " becomes "api/", then
// "api", then "/api".
std::string normalize_path_prefix(std::string_view prefix) {
  while (size_t n = leading_space(prefix)) prefix.remove_prefix(n);
  while (size_t n = trailing_space(prefix)) prefix.remove_suffix(n);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
  // A prefix of slashes alone ends here too, so its routes begin with a single "/".
  if (prefix.empty()) return {};
  if (prefix.front() == '/') return std::string(prefix);
  return "/" + std::string(prefix);
}

// The prefix is joined as it stands, so it must already be normalized: "/cb" gives
// "/cb/{callback_id}/fail".
std::vector<Route> callback_routes(const std::string& prefix) {
  auto route = [&](const char* action, Handler h) {
    return Route{"POST", prefix + "/{callback_id}/" + action, BodyKind::Json, std::move(h), true, std::nullopt};
  };
  return {route("complete", complete_callback()), route("fail", fail_callback()),
          route("heartbeat", heartbeat_callback())};
}

Router build_callback_router(AppState state, std::string_view path_prefix, HostPolicy hosts) {
  auto routes = callback_routes(normalize_path_prefix(path_prefix));
  for (auto& r : monitoring_routes(false)) routes.push_back(std::move(r));
  return Router(std::move(state), std::move(routes), RouterOptions{},
                HostGuard{std::move(hosts), host_exempt_patterns()});
}

}  // namespace qel::ui
