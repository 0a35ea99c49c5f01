// The callback endpoints: an outside system completes, fails or extends a
// job that waits for it. Each request is refused while the server is
// read-only, then its signature is checked, then its id parsed, and only
// then does the database see it.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "api_error.h"
#include <boost/uuid/uuid_io.hpp>

#include "db/types.h"
#include "router.h"

namespace qel::ui {

Handler complete_callback();
Handler fail_callback();
Handler heartbeat_callback();

// The error text of a fail callback's body ({"error": "..."}). It is a
// worker's account of a failure that must be recorded whatever it says, so
// a NUL character in it, which no text column can hold, becomes U+FFFD;
// anywhere else in the body one is refused as in every body.
Result<std::string, Response> read_fail_payload(JsonBody& body);


// A heartbeat's timeout as seconds: finite, not negative (negative zero
// included) and below 2^64 seconds, rounded to the nearest nanosecond.
Result<double, ApiError> validate_heartbeat_timeout(double seconds);

}  // namespace qel::ui
