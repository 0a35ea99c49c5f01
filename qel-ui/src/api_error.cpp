#include "api_error.h"

#include <optional>

#include "util/json.h"
#include "util/log.h"

namespace qel::ui {

Response json_error(unsigned status, const std::string& text) {
  Json body = Json::object();
  body["error"] = text;
  return Response::json(status, dump_compact(body));
}

namespace {

Response internal(const ModelError& e) {
  log::target("qel_ui::error")->error("internal error error={}", e.message());
  return json_error(500, "internal server error");
}

// The database could not serve the request: no connection within the
// acquire timeout, none to be had at all (refused, broken, ended by the
// server), or a statement stopped by its statement or lock timeout. The
// request may be repeated; the text names no statement, and a client can
// tell a database that is down from a server that is (which answers nothing).
std::optional<Response> busy(const db::DbError& e) {
  const char* text = nullptr;
  if (e.kind == db::DbError::Kind::PoolTimeout || e.is(db::DbError::Condition::ConnectionLost)) {
    text = kDatabaseUnavailable;
  } else if (e.is(db::DbError::Condition::QueryCanceled)) {
    text = kStatementTimedOut;
  } else if (e.is(db::DbError::Condition::LockNotAvailable)) {
    text = kLockTimedOut;
  } else {
    return std::nullopt;
  }
  log::target("qel_ui::error")->warn("database busy answer=\"{}\" sqlstate={}", text, e.sqlstate);
  return json_error(503, text);
}

Response model_response(const ModelError& e) {
  return std::visit(
      [&](const auto& v) -> Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, ModelError::JobNotFound> || std::is_same_v<T, ModelError::CallbackNotFound>) {
          return json_error(404, e.message());
        } else if constexpr (std::is_same_v<T, ModelError::UniqueConflict>) {
          return json_error(409, "unique conflict");
        } else if constexpr (std::is_same_v<T, ModelError::Validation>) {
          return json_error(400, e.message());
        } else if constexpr (std::is_same_v<T, ModelError::Database>) {
          if (auto answer = busy(v.error)) return std::move(*answer);
          return internal(e);
        } else {
          return internal(e);
        }
      },
      e.variant());
}

}  // namespace

Response ApiError::into_response() const {
  return std::visit(
      [](const auto& v) -> Response {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Model>) {
          return model_response(v.error);
        } else if constexpr (std::is_same_v<T, ReadOnly>) {
          return json_error(503, kReadOnlyMessage);
        } else if constexpr (std::is_same_v<T, NotFound>) {
          return json_error(404, v.text);
        } else if constexpr (std::is_same_v<T, Unauthorized>) {
          return json_error(401, v.text);
        } else if constexpr (std::is_same_v<T, Forbidden>) {
          return json_error(403, "cross-origin request refused");
        } else {
          static_assert(std::is_same_v<T, Conflict>);
          return json_error(409, v.text);
        }
      },
      v_);
}

}  // namespace qel::ui
