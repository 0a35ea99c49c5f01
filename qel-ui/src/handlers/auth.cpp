/*
 * Signs admin users in and out, reports their session and lists the audit trail. Sign-in reads the
 * body, asks the throttle, checks the password, then either notes the failure or sets a cookie
 * computed from the principal and the current time. Sign-out bumps the principal's generation
 * before it clears that cookie. Audit rows are written on the side: a failed write is logged and
 * changes no answer.
 */
#include "handlers/auth.h"

#include "audit/audit.h"
#include "auth/accounts.h"
#include "extract.h"
#include "handlers/answers.h"
#include "util/log.h"

namespace qel::ui {
namespace {

// One text for an unknown name, an account without a password and a wrong password, so the answer
// does not tell which it was.
constexpr const char* kWrongCredentials = "wrong name or password";

// An audit row of a sign-in event, in a transaction of its own; a
// read-only server only logs it.
void record(const AppState& state, const audit::Actor& actor, audit::Entry entry) {
  if (state.read_only) {
    log::target("qel_ui::audit")->info("principal={} address={} action={} outcome={}", actor.name,
                                       actor.address.value_or(""), entry.action, audit::outcome_name(entry.outcome));
    return;
  }
  // The pool is passed rather than a connection, so callers should have returned theirs before
  // they come here.
  if (auto written = audit::write(*state.pool, actor, entry); !written) {
    log::target("qel_ui::audit")->error("audit row not written action={} error={}", entry.action,
                                        written.error().message());
  }
}

// Used by both sign-in and the session route, so a client reads the same shape from either.
Response session_answer(const auth::Principal& p) {
  return json_ok(dump_compact(Json{{"name", p.name}, {"role", auth::role_name(p.role)}}));
}

}  // namespace

Handler login() {
  return blocking([](const AppState& state, Call& call) -> Response {
    if (!state.access) return json_error(404, "not found");
    auto reader = ObjectReader::open(*call.body, "struct LoginRequest");
    if (!reader) return std::move(reader).error();
    auto name = reader->text("name");
    if (!name) return std::move(name).error();
    auto password = reader->text("password");
    if (!password) return std::move(password).error();
    // Missing and null members are both absent here and refused; an empty string is present and
    // goes on to the check.
    if (!*name || !*password) return json_error(422, "name and password are required");
    const AccessControl& access = *state.access;
    const std::string address = access.client_address(call.request);
    // Asked before the slot and the connection are taken, so a throttled attempt costs neither a
    // password verification nor a query.
    if (access.throttled(**name, address)) return json_error(429, kTooManyFailedLogins);

    std::optional<auth::Principal> principal;
    {
      // Taken before the connection, so that none is held while a slot is being obtained. The
      // block gives both back before the audit code below goes to the pool.
      AccessControl::VerificationSlot slot(access);
      auto conn = state.pool->acquire();
      if (!conn) return model_failure(ModelError::from_database_error(conn.error()));
      auto found = auth::credentials(**conn, **name);
      if (!found) return model_failure(std::move(found).error());
      if (*found && (*found)->password_hash && auth::verify_password(*(*found)->password_hash, **password)) {
        principal = (*found)->principal;
      } else if (!*found || !(*found)->password_hash) {
        // An unknown name or an account without a password still runs a verification, whose result
        // is dropped; a wrong password has already run one above. Each failed check thus does
        // comparable work.
        auth::dummy_verification(**password);
      }
    }
    if (!principal) {
      // Counted under the same name and address that the throttle was asked about.
      access.note_failure(**name, address);
      if (state.read_only) {
        log::target("qel_ui::audit")->info("failed login name={} address={}", **name, address);
      } else if (auto r = audit::failed_login(*state.pool, **name, address); !r) {
        log::target("qel_ui::audit")->error("audit row not written action=auth.login error={}", r.error().message());
      }
      return json_error(401, kWrongCredentials);
    }
    record(state, {principal->name, audit::Actor::Kind::Principal, address},
           {"auth.login", Json{{"name", principal->name}}, std::nullopt, audit::Outcome::Ok, {}});
    auto answer = session_answer(*principal);
    answer.headers.emplace_back(
        "set-cookie", access.set_cookie_header(access.cookie_value(*principal, std::chrono::system_clock::now())));
    return answer;
  });
}

Handler logout() {
  return blocking([](const AppState& state, Call& call) -> Response {
    if (!state.access) return json_error(404, "not found");
    // Only a caller who came by cookie has a session to end. Anyone else just gets the clearing
    // header and the same answer, so repeating a sign-out does no harm.
    if (call.caller && call.caller->principal && call.caller->via_cookie) {
      // Ends this session and every other of the principal: sessions are
      // not stored, so only the generation can end one.
      if (!state.read_only) {
        auto conn = state.pool->acquire();
        if (!conn) return model_failure(ModelError::from_database_error(conn.error()));
        if (auto bumped = auth::bump_generation(**conn, call.caller->principal->id); !bumped) {
          // Returned before the cookie is cleared: the client still holds its session and can try
          // again.
          return model_failure(std::move(bumped).error());
        }
      }
      record(state, actor_of(*call.caller),
             {"auth.logout", Json{{"name", call.caller->principal->name}}, std::nullopt, audit::Outcome::Ok, {}});
    }
    Response answer = Response::json(200, R"({"ok":true})");
    answer.headers.emplace_back("set-cookie", state.access->clear_cookie_header());
    return answer;
  });
}

Handler get_session() {
  // Needs nothing but the caller already attached to the call, hence no blocking work.
  return immediate([](const AppState&, Call& call) -> Response {
    if (!call.caller || !call.caller->principal) return json_error(401, kAuthenticationRequired);
    return session_answer(*call.caller->principal);
  });
}

Handler list_audit() {
  return blocking([](const AppState& state, Call& call) -> Response {
    // All parameters are read and checked before a connection is taken; the first that fails gives
    // the answer.
    QueryReader query(call.request.query());
    audit::ListFilter filter;
    auto before = query.integer("before_id");
    if (!before) return std::move(before).error();
    filter.before_id = *before;
    auto limit = query.integer("limit");
    if (!limit) return std::move(limit).error();
    // A negative limit becomes 0, and a missing one keeps the filter's own default.
    if (*limit) filter.limit = std::max<std::int64_t>(**limit, 0);
    auto principal = query.text("principal");
    if (!principal) return std::move(principal).error();
    filter.principal = *principal;
    auto action = query.text("action");
    if (!action) return std::move(action).error();
    filter.action = *action;
    auto since = query.text("since");
    if (!since) return std::move(since).error();
    if (*since) {
      auto at = parse_rfc3339(**since);
      if (!at) return query.refuse("since: " + at.error());
      filter.since = *at;
    }
    auto conn = state.pool->acquire();
    if (!conn) return model_failure(ModelError::from_database_error(conn.error()));
    auto rows = audit::list(**conn, filter);
    if (!rows) return model_failure(std::move(rows).error());
    Json entries = Json::array();
    for (const auto& row : *rows) entries.push_back(audit::to_json(row));
    const auto page = std::clamp<std::int64_t>(filter.limit, 0, audit::kMaxListLimit);
    // A full page may have more behind it, so its last id is handed out as the next before_id: two
    // rows for a limit of 2 give the second row's id, one row gives null. The test for page > 0
    // keeps back() from being called on an empty list when the limit is 0.
    Json next = rows->size() == static_cast<size_t>(page) && page > 0 ? Json(rows->back().id) : Json(nullptr);
    return json_ok(dump_compact(Json{{"entries", entries}, {"next_before_id", next}}));
  });
}

}  // namespace qel::ui
