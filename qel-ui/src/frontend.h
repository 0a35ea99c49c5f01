// The embedded web front end: every request that matches no route is
// answered from the asset table. A path under assets/ that is not a file of
// it answers 404 (a page built before an upgrade asks for a chunk that is
// gone, and must learn so rather than get a page in place of a script); any
// other path gets the entry document, so that the client-side router can
// open deep links.
//
// Files are sent compressed where the build left a smaller ".br" or ".gz"
// beside them and the request accepts that coding. Files under assets/ carry
// their content hash in their name and are cached for good; the entry
// document is revalidated by its entity tag on every load.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "frontend_assets.h"
#include "http/message.h"

namespace qel::ui {

// The file at `path` (backslashes read as "/"), found by exact,
// case-sensitive bisection of the sorted table.
const EmbeddedAsset* find_embedded_asset(std::string_view path,
                                         std::span<const EmbeddedAsset> table = embedded_asset_table());

// The bytes of that file.
std::optional<std::string_view> embedded_asset(std::string_view path,
                                               std::span<const EmbeddedAsset> table = embedded_asset_table());

// The media type of a file by the extension of its last path segment.
std::string_view media_type(std::string_view path);

// Whether an Accept-Encoding header value accepts `coding` ("br", "gzip"):
// named or matched by "*" with a q-value above 0, and not refused by name.
bool accepts_encoding(std::string_view accept_encoding, std::string_view coding);

// Whether an If-None-Match header value matches `etag` ("*", or one tag of
// the list under the weak comparison).
bool etag_matches(std::string_view if_none_match, std::string_view etag);

// The Content-Security-Policy of every front-end answer: nothing from another
// origin, no script but the bundle and the inline scripts hashed in
// `inline_script_sources`, no framing, no foreign form targets.
std::string content_security_policy(std::string_view inline_script_sources = embedded_inline_script_sources());

// Never fails: a file of the table, the entry document, the built-in page, or
// 404 for a missing file under assets/, each with the policy of the embedded
// front end. Reads Accept-Encoding and If-None-Match from the request.
Response serve_frontend(const Request& request, std::span<const EmbeddedAsset> table = embedded_asset_table());

// The same for a GET of `target` with no headers.
Response serve_frontend(std::string_view target, std::span<const EmbeddedAsset> table = embedded_asset_table());

}  // namespace qel::ui
