// ApiError: what a handler fails with, and the one place where errors of
// the data model become HTTP statuses. Every error answer is a JSON object
// with the single member "error". Errors whose text would expose internals
// (database, schema, serialization) answer 500 "internal server error" and
// are logged under the target "qel_ui::error" instead. A database that
// cannot serve in time answers 503: kDatabaseUnavailable when no connection
// came within the acquire timeout or none could be made or kept (refused,
// broken, ended by the server), kStatementTimedOut / kLockTimedOut when
// the statement or lock timeout stopped a statement.
#pragma once

#include <string>
#include <variant>

#include "error.h"
#include "http/message.h"

namespace qel::ui {

class ApiError {
 public:
  struct Model { ModelError error; };
  struct ReadOnly {};
  struct NotFound { std::string text; };
  struct Unauthorized { std::string text; };
  // A state-changing request sent by another web page.
  struct Forbidden {};
  // A request whose target matches more than one attempt, refused unchanged.
  struct Conflict { std::string text; };

  using Variant = std::variant<Model, ReadOnly, NotFound, Unauthorized, Forbidden, Conflict>;

  template <class V, class = std::enable_if_t<std::is_constructible_v<Variant, V>>>
  ApiError(V v) : v_(std::move(v)) {}  // NOLINT: each variant converts implicitly
  ApiError(ModelError e) : v_(Model{std::move(e)}) {}  // NOLINT

  // The error a coalesced cache load handed to this waiter. Every waiter
  // answers with the model error's own status.
  static ApiError from_shared(const ModelError& shared) { return ApiError(shared); }

  // Status and JSON body; logs the 500s.
  Response into_response() const;

  const Variant& variant() const { return v_; }

 private:
  Variant v_;
};

inline constexpr const char* kDatabaseUnavailable = "database unavailable";
inline constexpr const char* kStatementTimedOut = "database busy: statement timed out";
inline constexpr const char* kLockTimedOut = "database busy: lock wait timed out";

inline constexpr const char* kReadOnlyMessage =
    "qel serve is connected to a read-only database; admin actions are disabled";

// {"error": text} as a response.
Response json_error(unsigned status, const std::string& text);

}  // namespace qel::ui
