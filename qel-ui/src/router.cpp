#include "router.h"

#include <fmt/format.h>

#include <algorithm>
#include <exception>

#include "frontend.h"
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

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  return out;
}

// "host:port" lower-cased, without the port when it is 80 or 443.
std::string host_key(std::string_view authority) {
  auto text = lower(authority);
  auto colon = text.rfind(':');
  auto bracket = text.rfind(']');
  if (colon != std::string::npos && (bracket == std::string::npos || colon > bracket)) {
    auto port = std::string_view(text).substr(colon + 1);
    if (port.empty() || port == "80" || port == "443") text.resize(colon);
  }
  return text;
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
  return host_key(authority) == host_key(host);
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
        respond(work(state, call));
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

Router::Admission Router::admit(const Request& head) const {
  Admission out;
  out.match = match(head);
  out.answer = refusal(head, out.match);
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
  if (!m) return respond(serve_frontend(request.target));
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
  m->route->handler(state_, std::move(call), std::move(respond));
}

}  // namespace qel::ui
