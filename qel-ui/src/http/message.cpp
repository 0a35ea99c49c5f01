/*
 * Looks up and replaces headers by case-blind name, and splits a request target at its first "?",
 * for the plain request and response values.
 */
#include "http/message.h"

namespace qel::ui {
namespace {
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The view points into the list's own string, so it lasts only until that header is changed or the
// list reallocates or goes away.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) {
  for (const auto& [n, v] : headers) {
    if (header_name_equals(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}
}  // namespace

bool header_name_equals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::optional<std::string_view> Request::header(std::string_view name) const { return find_header(headers, name); }

std::string_view Request::path() const {
  std::string_view t = target;
  // Without a "?", find gives npos and substr keeps the whole target; "?a=1" leaves nothing, hence
  // "/".
  t = t.substr(0, t.find('?'));
  return t.empty() ? std::string_view("/") : t;
}

std::optional<std::string_view> Request::query() const {
  auto q = target.find('?');
  if (q == std::string::npos) return std::nullopt;
  // "/jobs?" yields an empty query, while "/jobs" yields none.
  return std::string_view(target).substr(q + 1);
}

void Response::set_header(std::string name, std::string value) {
  for (auto& [n, v] : headers) {
    if (header_name_equals(n, name)) {
      // The entry keeps its place and the spelling of its name; only the value changes.
      v = std::move(value);
      return;
    }
  }
  headers.emplace_back(std::move(name), std::move(value));
}

std::optional<std::string_view> Response::header(std::string_view name) const { return find_header(headers, name); }

Response Response::json(unsigned status, std::string body) {
  return {status, {{"content-type", "application/json"}}, std::move(body)};
}

Response Response::text(unsigned status, std::string body) {
  return {status, {{"content-type", "text/plain; charset=utf-8"}}, std::move(body)};
}

}  // namespace qel::ui
