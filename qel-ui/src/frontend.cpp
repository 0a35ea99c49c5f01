/*
 * Answers front-end requests from a sorted asset table handed in by the caller. serve_frontend
 * strips the leading slashes, bisects the table for the path and, outside assets/, falls back to
 * index.html and then to the built-in page. Only once the file is settled does it choose a
 * compressed variant, derive the entity tag from file and coding together, and compare that tag
 * with If-None-Match. The order matters: a tag compared before the coding is known could confirm a
 * cached copy in another coding.
 */
#include "frontend.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace qel::ui {
namespace {

// Served with status 200 when the table has no index.html, whatever path outside assets/ was asked
// for.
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
// Where the build puts the files whose names carry their content hash.
constexpr std::string_view kHashedFolder = "assets/";

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::vector<std::string_view> split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  for (std::size_t start = 0;;) {
    auto at = s.find(sep, start);
    // Text without a separator, even empty text, gives one part, and neighbouring separators give
    // empty ones: "gzip;q=0" at ';' is "gzip" and "q=0".
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) return parts;
    start = at + 1;
  }
}

bool iequals(std::string_view a, std::string_view b) { return header_name_equals(a, b); }

}  // namespace

const EmbeddedAsset* find_embedded_asset(std::string_view path, std::span<const EmbeddedAsset> table) {
  std::string key(path);
  std::replace(key.begin(), key.end(), '\\', '/');
  auto it = std::lower_bound(table.begin(), table.end(), key,
                             [](const EmbeddedAsset& a, const std::string& k) { return a.path < k; });
  // lower_bound stops at the first path not less than the key, so equality must still be tested:
  // "b" in a table of "a" and "c" lands on "c". In an unsorted table the search could miss a file
  // that is there.
  if (it == table.end() || it->path != key) return nullptr;
  return &*it;
}

std::optional<std::string_view> embedded_asset(std::string_view path, std::span<const EmbeddedAsset> table) {
  if (const auto* file = find_embedded_asset(path, table)) return file->bytes;
  return std::nullopt;
}

std::string_view media_type(std::string_view path) {
  // Cutting to the last segment first keeps a dot in a folder name from counting: "v1.2/readme"
  // has no extension.
  auto segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
  auto dot = segment.rfind('.');
  // A name whose only dot comes first has no extension; ".." needs its own test, as its last dot
  // is at position 1.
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
  // The added sources share one directive with 'self', so the blank must separate them; with none,
  // script-src is 'self' alone.
  if (!inline_script_sources.empty()) (scripts += ' ') += inline_script_sources;
  return "default-src 'self'; script-src " + scripts +
         "; style-src 'self' 'unsafe-inline'; img-src 'self' data:; font-src 'self'; connect-src 'self'; "
         "frame-ancestors 'none'; base-uri 'none'; form-action 'self'";
}

bool accepts_encoding(std::string_view accept_encoding, std::string_view coding) {
  // The name and "*" are tracked apart so that a named entry wins wherever it stands: with
  // "br;q=0, *" br is refused by name while gzip is accepted through the star. When neither
  // occurs, as in an empty header, the answer is false.
  bool by_name = false, by_name_ok = false, by_star_ok = false;
  for (auto item : split(accept_encoding, ',')) {
    auto params = split(item, ';');
    if (params.empty()) continue;
    const auto name = trim(params.front());
    double q = 1.0;
    for (std::size_t i = 1; i < params.size(); ++i) {
      auto param = trim(params[i]);
      if (param.size() < 2 || !iequals(param.substr(0, 2), "q=")) continue;
      // An unreadable q-value refuses, as the safer reading.
      auto value = std::string(trim(param.substr(2)));
      char* end = nullptr;
      q = std::strtod(value.c_str(), &end);
      // strtod stops at the first character it cannot use, so "0.5x" leaves the end pointer short
      // of the string's end and counts as 0.
      if (value.empty() || end != value.c_str() + value.size()) q = 0;
    }
    if (iequals(name, coding)) {
      by_name = true;
      by_name_ok = q > 0;
    } else if (name == "*") {
      by_star_ok = q > 0;
    }
  }
  return by_name ? by_name_ok : by_star_ok;
}

bool etag_matches(std::string_view if_none_match, std::string_view etag) {
  // A file without a tag is never confirmed as unchanged, not even by "*".
  if (etag.empty()) return false;
  auto weak = [](std::string_view tag) { return tag.starts_with("W/") ? tag.substr(2) : tag; };
  for (auto item : split(if_none_match, ',')) {
    auto tag = trim(item);
    if (tag == "*" || weak(tag) == weak(etag)) return true;
  }
  return false;
}

Response serve_frontend(const Request& request, std::span<const EmbeddedAsset> table) {
  // Built once, on the first call, from the embedded inline script sources, and shared by all
  // later calls whatever table they pass.
  static const std::string policy = content_security_policy();
  auto path = request.path();
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);

  const EmbeddedAsset* file = find_embedded_asset(path, table);
  const bool hashed = file != nullptr && path.starts_with(kHashedFolder);
  // Must come before the fallback to index.html, which would otherwise answer for the missing file
  // with status 200.
  if (file == nullptr && path.starts_with(kHashedFolder)) {
    Response missing = Response::text(404, "not found");
    missing.set_header("content-security-policy", policy);
    missing.set_header("cache-control", "no-store");
    return missing;
  }
  const bool entry = file == nullptr;
  if (entry) file = find_embedded_asset("index.html", table);
  if (file == nullptr) {
    return Response{200, {{"content-type", std::string(kHtml)}, {"content-security-policy", policy}},
                    std::string(kBuiltInPage)};
  }

  // The smallest coding the request takes; the build leaves a variant only where it is smaller.
  const EmbeddedAsset* sent = file;
  std::string_view coding;
  // br is tried first, and a coding without a variant in the table falls through to the next, then
  // to the plain file. The q-values decide only whether a coding is accepted, not which comes
  // first.
  for (auto [name, suffix] : {std::pair{"br", ".br"}, std::pair{"gzip", ".gz"}}) {
    if (!accepts_encoding(request.header("accept-encoding").value_or(""), name)) continue;
    if (const auto* variant = find_embedded_asset(std::string(file->path) + suffix, table)) {
      sent = variant;
      coding = name;
      break;
    }
  }
  // Each coding is its own representation, with its own tag.
  std::string etag(file->etag);
  // Inserted before the closing quote, so the tag stays one quoted string: "ab12" sent as br
  // becomes "ab12-br". The tag starts from the plain file's, not the variant's.
  if (!etag.empty() && !coding.empty()) etag.insert(etag.size() - 1, "-" + std::string(coding));

  Response answer{200, {}, {}};
  // Taken from the plain file's path: the variant "app.js.br" would be typed by its last
  // extension, "br".
  answer.set_header("content-type", std::string(entry ? kHtml : media_type(file->path)));
  answer.set_header("content-security-policy", policy);
  // Set on the uncompressed answer too, since a shared cache must not hand one client's coding to
  // another that cannot read it.
  answer.set_header("vary", "Accept-Encoding");
  answer.set_header("cache-control", hashed ? "public, max-age=31536000, immutable" : "no-cache");
  if (!etag.empty()) answer.set_header("etag", etag);
  // By now the tag, policy and caching headers are set, so a 304 carries them as well; the content
  // coding and the body are added only to a full answer.
  if (etag_matches(request.header("if-none-match").value_or(""), etag)) {
    answer.status = 304;
    return answer;
  }
  if (!coding.empty()) answer.set_header("content-encoding", std::string(coding));
  answer.body = std::string(sent->bytes);
  return answer;
}

// With no headers no coding is accepted and no tag matches, so this always yields an uncompressed
// answer and never a 304.
Response serve_frontend(std::string_view target, std::span<const EmbeddedAsset> table) {
  Request request;
  request.method = "GET";
  request.target = std::string(target);
  return serve_frontend(request, table);
}

}  // namespace qel::ui
