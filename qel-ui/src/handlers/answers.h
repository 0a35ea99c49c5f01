// What the admin handlers share beyond the router: the read-only refusal of
// state-changing routes, the path parameters they read, and the JSON
// answers built from a model result.
#pragma once

#include <cstdint>
#include <optional>

#include "api_error.h"
#include "db/types.h"
#include "router.h"

namespace qel::ui {

// 503 on a read-only server, before any database work.
std::optional<Response> refuse_if_read_only(const AppState& state);

// The first path parameter as a 64-bit id, else 400 "Invalid URL: ...".
Result<std::int64_t, Response> path_i64(const Call& call);
// The first path parameter as a UUID, else 400 "Invalid URL: ...".
Result<db::Uuid, Response> path_uuid(const Call& call);

// {"count": n}
Response count_answer(std::uint64_t count);

// The error of a failed model operation as its answer.
inline Response model_failure(ModelError error) { return ApiError(std::move(error)).into_response(); }

}  // namespace qel::ui
