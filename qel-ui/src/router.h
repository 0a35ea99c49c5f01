// The router: a table of (method, path pattern) registrations, matched on
// the raw path. A literal segment beats a parameter at the same place; a
// path that matches but lacks the method is answered 405 with "allow"; a GET
// route also answers HEAD. Everything that matches no path goes to the
// fallback (the front end), or is 404 when there is none.
//
// A request is decided in two steps, so that refusals that need no body are
// made before the body is read: admit() looks at the head alone and matches
// the route once, handle() runs that match once the body is in. Handlers
// know no connection: they take the state and the call and answer through
// `respond`, so they run the same without a socket.
//
// Thread safety: a built router is immutable and shared by all connections.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "access.h"
#include "api_error.h"
#include "extract.h"
#include "host_policy.h"
#include "http/message.h"
#include "state.h"

namespace qel::ui {

enum class BodyKind {
  None,          // the body is not looked at
  Json,          // a JSON body is required
  OptionalJson,  // read as JSON only when the request declares a content type
};

// What a handler receives.
struct Call {
  Request request;
  std::vector<std::string> params;  // the path parameters, percent-decoded, in pattern order
  std::optional<JsonBody> body;
  // A bulk action, whose statements run under the longer statement timeout
  // of AppState::bulk_statement_timeout (set by bulk()).
  bool bulk = false;
  // The caller, on a guarded route of a server with access control.
  std::optional<Caller> caller;
  // The action an operator's call records in the audit trail, inside the
  // work's own transaction (set by the guard when accounts exist).
  std::optional<std::string> audit_action;
};

using Handler = std::function<void(const AppState&, Call, Respond)>;

struct Route {
  std::string method;
  std::string pattern;  // "/api/jobs/{id}"
  BodyKind body = BodyKind::None;
  Handler handler;
  // Signed machine endpoints, which other web pages cannot forge: no
  // same-origin check.
  bool cross_origin_exempt = false;
  // What the caller must be, once access control is on; none: never looked
  // at (callbacks, health checks, the front end).
  std::optional<Access> access = std::nullopt;
};

struct RouterOptions {
  // Every unmatched request gets the front end (else 404).
  bool frontend_fallback = false;
  // OPTIONS on any path answers 200 with no grants and reaches no handler.
  bool answer_options = false;
  // POST, PATCH and DELETE under "/api" sent by another origin are refused.
  bool same_origin_guard = false;
};

// The Host names a router answers to: a request is answered only under a
// Host the policy admits, and only with exactly one Host header; checked
// before anything else. A router without one answers any Host, or none.
struct HostGuard {
  HostPolicy policy;
  // Route patterns answered under any Host, or none: health checks, which
  // load balancers send with whatever Host they like.
  std::vector<std::string> exempt_patterns;
};

class Router {
  struct Pattern {
    std::string text;
    std::vector<std::string> segments;
    std::vector<size_t> routes;  // indices into routes_
  };

 public:
  // The route a request's path and method matched, with its parameters.
  // Points into the router that made it, and lives no longer than it.
  struct Match {
    const Pattern* pattern = nullptr;
    const Route* route = nullptr;  // null: the path matches, the method does not
    std::vector<std::string> params;
  };

  // What the head of a request decided.
  struct Admission {
    // The answer, decided from the head alone: the body stays unread.
    std::optional<Response> answer;
    // Otherwise the route to run once the body is in (none: the fallback).
    std::optional<Match> match;
  };

  Router(AppState state, std::vector<Route> routes, RouterOptions options,
         std::optional<HostGuard> hosts = std::nullopt);

  // Decides what it can from the head, matching the route once.
  Admission admit(const Request& head) const;
  // Runs the admitted match, or the fallback, on the whole request;
  // `respond` is called once. `admitted` is admit()'s for this request's
  // head, and has no answer.
  void handle(Request request, Admission admitted, Respond respond) const;
  // Admits and handles a whole request.
  void handle(Request request, Respond respond) const;

  const AppState& state() const { return state_; }

 private:
  std::optional<Match> match(const Request& request) const;
  // The label an answer is counted under: the matched route pattern, or
  // one label for all that reach the fallback (or no route), so that the
  // count of series stays bounded whatever paths clients send.
  std::string route_label(const std::optional<Match>& m) const;
  // The refusal of a request whose Host the policy does not admit.
  std::optional<Response> refuse_host(const Request& head, const std::optional<Match>& m) const;
  // The answer the head alone decides, given its match.
  std::optional<Response> refusal(const Request& head, const std::optional<Match>& m) const;
  Response not_allowed(const Pattern& pattern) const;
  // Identifies the caller on a database thread, then runs the route, or
  // answers its refusal.
  void guard(const Route& route, Call call, Respond respond) const;

  AppState state_;
  std::vector<Route> routes_;
  std::vector<Pattern> patterns_;
  RouterOptions options_;
  std::optional<HostGuard> hosts_;
};

// The work of a plain handler. The call is its own: what it keeps of the
// request body it takes by move, never by copying a client's tree.
using Work = std::function<Response(const AppState&, Call&)>;

// Runs `work` on the database threads. The request's wait for a database
// thread and then for its first connection together last at most the pool's
// acquire timeout: a request still waiting for a thread when it passes is
// answered 503 {"error":"database unavailable"} at that moment, and its work
// never starts.
Handler blocking(Work work);
// The handler of a bulk action: its database work runs under the bulk
// statement timeout instead of the session's default.
Handler bulk(Handler handler);
// Runs `work` on the connection's own thread: for work that needs no database.
Handler immediate(Work work);

// The JSON answer of a handler.
Response json_ok(std::string body);

// Whether `origin` names the same host and port as `host` (lower-cased,
// default ports dropped, scheme ignored). "null" is never the same.
bool same_origin(std::string_view origin, std::string_view host);

}  // namespace qel::ui
