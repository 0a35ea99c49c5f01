// The signature check of the callback endpoints, and the callback-only
// receiver's routes. A signature is the keyed BLAKE3 hash, under the 32-byte
// callback key, of the callback id exactly as the path carries it, sent as
// 64 hexadecimal digits in "x-qel-signature". The body is not signed.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api_error.h"
#include "http/message.h"
#include "router.h"
#include "state.h"

namespace qel::ui {

// Success, or Unauthorized with the text the client is told. No I/O.
Result<void, ApiError> verify_callback_signature(const Request& request, std::string_view callback_id,
                                                 const AppState& state);

// The keyed hash of `message`, compared in constant time with the 64 hex
// digits of `signature` (either case).
bool signature_matches(const CallbackKey& key, std::string_view message, std::string_view signature);

// White space trimmed, trailing "/" removed, a leading "/" added; empty
// stays empty.
std::string normalize_path_prefix(std::string_view prefix);

// The three POST routes of the callback endpoints under `prefix`.
std::vector<Route> callback_routes(const std::string& prefix);

// The receiver: the three routes, the health checks and /metrics, and
// nothing else (no fallback), answered under the Host names `hosts` admits
// (any, by default: the routes are signed; the health checks always).
Router build_callback_router(AppState state, std::string_view path_prefix, HostPolicy hosts = HostPolicy::any());

}  // namespace qel::ui
