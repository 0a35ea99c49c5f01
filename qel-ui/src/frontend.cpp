#include "frontend.h"

#include <algorithm>
#include <string>

namespace qel::ui {
namespace {

constexpr std::string_view kBuiltInPage =
    "<!DOCTYPE html>\n"
    "<html>\n"
    "<head><title>QEL</title></head>\n"
    "<body>\n"
    "  <h1>QEL Job Queue</h1>\n"
    "  <p>API available at <a href=\"/api/stats\">/api/stats</a></p>\n"
    "  <p>Frontend not built. Run <code>cd qel-ui/frontend &amp;&amp; npm install &amp;&amp; npm run build</code> "
    "to build the UI.</p>\n"
    "</body>\n"
    "</html>";

constexpr std::string_view kHtml = "text/html; charset=utf-8";

}  // namespace

std::optional<std::string_view> embedded_asset(std::string_view path, std::span<const EmbeddedAsset> table) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  if (it == table.end() || it->path != key) return std::nullopt;
  return it->bytes;
}

std::string_view media_type(std::string_view path) {
  auto segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = segment.rfind('.');
  if (segment == ".." || dot == std::string_view::npos || dot == 0) return "application/octet-stream";
  auto ext = segment.substr(dot + 1);
  if (ext == "html") return "text/html";
  if (ext == "js") return "text/javascript";
  if (ext == "css") return "text/css";
  if (ext == "woff") return "application/font-woff";
  if (ext == "woff2") return "font/woff2";
  return "application/octet-stream";
}

std::string content_security_policy(std::string_view inline_script_sources) {
  // Styles stay open to inline use: the components set style attributes.
  std::string scripts = "'self'";
  if (!inline_script_sources.empty()) (scripts += ' ') += inline_script_sources;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

Response serve_frontend(std::string_view target, std::span<const EmbeddedAsset> table) {
  static const std::string policy = content_security_policy();
  auto path = target.substr(0, target.find('?'));
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  auto answer = [](std::string_view type, std::string_view bytes) {
    return Response{200, {{"content-type", std::string(type)}, {"content-security-policy", policy}}, std::string(bytes)};
  };
  if (auto file = embedded_asset(path, table)) return answer(media_type(path), *file);
  if (auto index = embedded_asset("index.html", table)) return answer(kHtml, *index);
  return answer(kHtml, kBuiltInPage);
}

}  // namespace qel::ui
