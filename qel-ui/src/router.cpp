#include "router.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <exception>

#include "audit/audit.h"
#include "frontend.h"
#include "host_policy.h"
#include "util/log.h"

namespace qel::ui {
namespace {

std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    out.emplace_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return out;
}

bool is_param(const std::string& segment) {
  return segment.size() >= 2 && segment.front() == '{' && segment.back() == '}';
}

// Whether `a` is the more specific pattern: at the first place where
// one has a literal and the other a parameter, the literal wins.
bool more_specific(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
    const bool pa = is_param(a[i]), pb = is_param(b[i]);
    if (pa != pb) return !pa;
  }
  return false;
}

bool state_changing(std::string_view method) { return method == "POST" || method == "PATCH" || method == "DELETE"; }

bool under_api(std::string_view path) { return path == "/api" || path.starts_with("/api/"); }

// What an audited action acted on: the path it named, its path parameters
// (job id, queue, schedule) and its body (ids, filter, batch spec).
Json audit_target(const Call& call) {
  Json target{{"path", call.request.target}, {"params", call.params}};
  if (call.body) target["body"] = call.body->value;
  return target;
}

// The rows an action changed, as its answer tells: the views of the changed
// jobs (a list), a count, or the one row it answers with.
std::optional<std::int64_t> rows_affected(const Response& answer) {
  auto body = Json::parse(answer.body, nullptr, false);
  if (body.is_array()) return static_cast<std::int64_t>(body.size());
  if (!body.is_object()) return std::nullopt;
  for (const char* key : {"count", "drained"}) {
    if (auto it = body.find(key); it != body.end() && it->is_number_integer()) return it->get<std::int64_t>();
  }
  if (body.contains("id")) return 1;
  return std::nullopt;
}

Response pool_timeout() {
  return ApiError(ModelError::from_database_error(
                      db::DbError::make(db::DbError::Kind::PoolTimeout, "timed out waiting for a database thread")))
      .into_response();
}

// The refusal of a path whose parameters decode to text PostgreSQL would
// refuse, before anything reads them: 400 in the plain-text form of the
// other path refusals ("Invalid URL: ..."), naming the parameter.
std::optional<Response> refuse_unfit_params(const std::vector<std::string>& pattern,
                                            const std::vector<std::string>& params) {
  size_t next = 0;
  for (const auto& segment : pattern) {
    if (!is_param(segment)) continue;
    if (auto fault = text_fault(params.at(next++))) {
      return Response::text(400, fmt::format("Invalid URL: path parameter `{}` {}",
                                             std::string_view(segment).substr(1, segment.size() - 2), *fault));
    }
  }
  return std::nullopt;
}

// The methods counted by name; any other is counted as "other".
std::string_view method_label(std::string_view method) {
  for (std::string_view known : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    if (method == known) return known;
  }
  return "other";
}

// The one place answers are counted: `respond` wrapped so that the status
// of its answer and the time taken since now are recorded under the route.
Respond counted(const AppState& state, std::string route, std::string_view method, Respond respond) {
  const auto started = std::chrono::steady_clock::now();
  return [requests = state.http_requests, durations = state.http_request_duration, route = std::move(route),
          method = std::string(method_label(method)), started, respond = std::move(respond)](Response response) {
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    requests.add(1, {{"route", route}, {"method", method}, {"status", std::to_string(response.status)}});
    durations.record(took.count(), {{"route", route}, {"method", method}});
    respond(std::move(response));
  };
}

Response handler_failure(const char* what) {
  log::target("qel_ui::error")->error("internal error error={}", what);
  return json_error(500, "internal server error");
}

}  // namespace

bool same_origin(std::string_view origin, std::string_view host) {
  auto scheme = origin.find("://");
  if (scheme == std::string_view::npos) return false;  // "null" and anything else opaque
  auto authority = origin.substr(scheme + 3);
  authority = authority.substr(0, authority.find('/'));
  if (authority.empty() || host.empty()) return false;
  const auto key = authority_key(authority);
  return key && key == authority_key(host);
}

Response json_ok(std::string body) { return Response::json(200, std::move(body)); }

Handler blocking(Work work) {
  return [work = std::move(work)](const AppState& state, Call call, Respond respond) {
    const auto patience = state.pool ? state.pool->options().acquire_timeout : std::chrono::seconds(30);
    const auto deadline = BlockingPool::Clock::now() + patience;
    std::optional<std::chrono::milliseconds> statement_timeout;
    if (call.bulk) statement_timeout = state.bulk_statement_timeout;
    // Exactly one of the two runs: the work, or the refusal when no thread
    // took the work up in time.
    auto expired = [respond] { respond(pool_timeout()); };
    auto task = [work, state, call = std::move(call), respond = std::move(respond), deadline,
                 statement_timeout](BlockingPool::Clock::time_point) mutable {
      db::RequestBudget budget(deadline, statement_timeout);
      try {
        // An operator's action records itself inside the transaction the
        // work commits (the work runs on this thread).
        std::optional<audit::ActionRecord> record;
        if (call.audit_action && call.caller) record.emplace(actor_of(*call.caller), *call.audit_action, audit_target(call));
        Response answer = work(state, call);
        if (record && answer.status < 300) record->succeeded(*state.pool, rows_affected(answer));
        if (record && answer.status >= 300) record->failed(*state.pool, "answered " + std::to_string(answer.status));
        respond(std::move(answer));
      } catch (const std::exception& e) {
        respond(handler_failure(e.what()));
      }
    };
    state.db_threads->submit(std::move(task), deadline, std::move(expired));
  };
}

Handler bulk(Handler handler) {
  return [handler = std::move(handler)](const AppState& state, Call call, Respond respond) {
    call.bulk = true;
    handler(state, std::move(call), std::move(respond));
  };
}

Handler immediate(Work work) {
  return [work = std::move(work)](const AppState& state, Call call, Respond respond) {
    try {
      respond(work(state, call));
    } catch (const std::exception& e) {
      respond(handler_failure(e.what()));
    }
  };
}

Router::Router(AppState state, std::vector<Route> routes, RouterOptions options, std::optional<HostGuard> hosts)
    : state_(std::move(state)), routes_(std::move(routes)), options_(options), hosts_(std::move(hosts)) {
  for (size_t i = 0; i < routes_.size(); ++i) {
    auto it = std::find_if(patterns_.begin(), patterns_.end(),
                           [&](const Pattern& p) { return p.text == routes_[i].pattern; });
    if (it == patterns_.end()) {
      patterns_.push_back({routes_[i].pattern, split_path(routes_[i].pattern), {}});
      it = std::prev(patterns_.end());
    }
    it->routes.push_back(i);
  }
}

std::optional<Router::Match> Router::match(const Request& request) const {
  const auto segments = split_path(request.path());
  const Pattern* best = nullptr;
  for (const auto& p : patterns_) {
    if (p.segments.size() != segments.size()) continue;
    bool ok = true;
    for (size_t i = 0; ok && i < segments.size(); ++i) {
      ok = is_param(p.segments[i]) ? !segments[i].empty() : p.segments[i] == segments[i];
    }
    if (ok && (!best || more_specific(p.segments, best->segments))) best = &p;
  }
  if (!best) return std::nullopt;
  Match m;
  m.pattern = best;
  for (size_t i = 0; i < segments.size(); ++i) {
    if (is_param(best->segments[i])) m.params.push_back(percent_decode(segments[i]));
  }
  auto find_method = [&](std::string_view method) -> const Route* {
    for (auto idx : best->routes) {
      if (routes_[idx].method == method) return &routes_[idx];
    }
    return nullptr;
  };
  m.route = find_method(request.method);
  if (!m.route && request.method == "HEAD") m.route = find_method("GET");
  return m;
}

Response Router::not_allowed(const Pattern& pattern) const {
  std::string allow;
  for (auto idx : pattern.routes) {
    allow += (allow.empty() ? "" : ",") + routes_[idx].method;
    if (routes_[idx].method == "GET") allow += ",HEAD";
  }
  return Response{405, {{"allow", allow}}, ""};
}

std::optional<Response> Router::refuse_host(const Request& head, const std::optional<Match>& m) const {
  if (!hosts_) return std::nullopt;
  const char* refusal = nullptr;
  switch (check_host(hosts_->policy, head.headers)) {
    case HostCheck::Admitted:
      return std::nullopt;
    case HostCheck::Missing:
      refusal = "missing Host header";
      break;
    case HostCheck::Repeated:
      refusal = "more than one Host header";
      break;
    case HostCheck::NotAllowed:
      refusal = "host not allowed";
      break;
  }
  if (!hosts_->exempt_patterns.empty()) {
    const auto& exempt = hosts_->exempt_patterns;
    if (m && std::find(exempt.begin(), exempt.end(), m->pattern->text) != exempt.end()) return std::nullopt;
  }
  return json_error(400, refusal);
}

std::string Router::route_label(const std::optional<Match>& m) const {
  if (m) return m->pattern->text;
  return options_.frontend_fallback ? "frontend" : "unmatched";
}

Router::Admission Router::admit(const Request& head) const {
  Admission out;
  out.match = match(head);
  out.answer = refusal(head, out.match);
  // An answer decided here is counted here: the server sends it without
  // handing the request on.
  if (out.answer && state_.http_requests.enabled()) {
    counted(state_, route_label(out.match), head.method, [](Response) {})(*out.answer);
  }
  return out;
}

std::optional<Response> Router::refusal(const Request& head, const std::optional<Match>& m) const {
  // First: under a name the server does not answer to, nothing else about
  // the request matters.
  if (auto refused = refuse_host(head, m)) return refused;
  if (options_.answer_options && head.method == "OPTIONS") return Response{200, {}, ""};
  if (m && !m->route) return not_allowed(*m->pattern);
  if (!m && !options_.frontend_fallback) return Response{404, {}, ""};
  const bool exempt = m && m->route->cross_origin_exempt;
  if (options_.same_origin_guard && !exempt && state_changing(head.method) && under_api(head.path())) {
    if (auto origin = head.header("origin")) {
      auto host = head.header("host");
      if (!host || !same_origin(*origin, *host)) return ApiError(ApiError::Forbidden{}).into_response();
    }
  }
  if (m && m->route->body == BodyKind::Json && !is_json_content_type(head.header("content-type"))) {
    return unsupported_media_type();
  }
  if (m && m->route->body == BodyKind::OptionalJson && head.header("content-type") &&
      !is_json_content_type(head.header("content-type"))) {
    return unsupported_media_type();
  }
  return std::nullopt;
}

void Router::handle(Request request, Respond respond) const {
  auto admitted = admit(request);
  handle(std::move(request), std::move(admitted), std::move(respond));
}

void Router::handle(Request request, Admission admitted, Respond respond) const {
  if (admitted.answer) return respond(std::move(*admitted.answer));
  auto& m = admitted.match;
  if (state_.http_requests.enabled()) {
    respond = counted(state_, route_label(m), request.method, std::move(respond));
  }
  if (!m) return respond(serve_frontend(request));
  if (auto refused = refuse_unfit_params(m->pattern->segments, m->params)) return respond(std::move(*refused));
  Call call;
  call.params = std::move(m->params);
  const bool wants_body = m->route->body == BodyKind::Json ||
                          (m->route->body == BodyKind::OptionalJson && request.header("content-type"));
  if (wants_body) {
    auto body = parse_json_body(request.body);
    if (!body) return respond(std::move(body).error());
    call.body = std::move(body).value();
  }
  call.request = std::move(request);
  if (state_.access && m->route->access) return guard(*m->route, std::move(call), std::move(respond));
  m->route->handler(state_, std::move(call), std::move(respond));
}

void Router::guard(const Route& route, Call call, Respond respond) const {
  const AccessControl& access = *state_.access;
  const Access need = *route.access;
  // Decided here from the watched answer while it is fresh, so that without
  // accounts nothing waits for a database thread: what needs none (cached
  // statistics, capabilities) stays reachable when every thread is stuck.
  const auto known = access.fresh_accounts_exist();
  const bool credentials = presents_credentials(call.request);
  auto run_anonymous = [&](bool accounts) {
    Caller caller;
    caller.accounts = accounts;
    caller.address = access.client_address(call.request);
    call.caller = std::move(caller);
    route.handler(state_, std::move(call), std::move(respond));
  };
  if (known == false) {
    if (need == Access::Open || access.open_without_accounts()) return run_anonymous(false);
    return respond(json_error(401, kAuthenticationRequired));
  }
  if (!credentials) {
    // A route open to anyone grants nothing: an aged answer only shapes
    // what it says about the caller.
    if (need == Access::Open) return run_anonymous(known.value_or(access.last_accounts_exist().value_or(false)));
    if (known) return respond(json_error(401, kAuthenticationRequired));
  }
  // An aged answer cannot tell whether a guarded route needs a principal:
  // it fails closed until the database answers again.
  if (!known && need != Access::Open) return respond(pool_timeout());
  const auto patience = state_.pool ? state_.pool->options().acquire_timeout : std::chrono::seconds(30);
  const auto deadline = BlockingPool::Clock::now() + patience;
  auto expired = [respond] { respond(pool_timeout()); };
  auto task = [state = state_, route, call = std::move(call), respond = std::move(respond),
               deadline](BlockingPool::Clock::time_point) mutable {
    db::RequestBudget budget(deadline, std::nullopt);
    Result<Caller, Response> caller = Err{json_error(500, "internal server error")};
    try {
      caller = identify(state, call.request, *route.access, route.method + " " + route.pattern);
    } catch (const std::exception& e) {
      return respond(handler_failure(e.what()));
    }
    if (!caller) return respond(std::move(caller).error());
    // A session in use is renewed: its cookie gets a fresh lifetime.
    if (caller->session && caller->principal) {
      const auto now = std::chrono::system_clock::now();
      if (caller->session->expires - now < kSessionLifetime - std::chrono::minutes(5)) {
        respond = [respond = std::move(respond), header = state.access->set_cookie_header(
                                                     state.access->cookie_value(*caller->principal, now))](
                      Response response) {
          response.headers.emplace_back("set-cookie", header);
          respond(std::move(response));
        };
      }
    }
    // Changes are recorded; reading the trail itself is not (the Audit page
    // polls it, and each read would push the changes down its own list).
    if (caller->accounts && *route.access == Access::Operator && route.method != "GET" && !state.read_only) {
      call.audit_action = route.method + " " + route.pattern;
    }
    call.caller = std::move(caller).value();
    route.handler(state, std::move(call), std::move(respond));
  };
  state_.db_threads->submit(std::move(task), deadline, std::move(expired));
}

}  // namespace qel::ui
