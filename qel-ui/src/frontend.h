// The embedded web front end: every request that matches no route is
// answered from the asset table, and any path that is not a file of it gets
// the entry document, so that the client-side router can open deep links.
#pragma once

#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "frontend_assets.h"
#include "http/message.h"

namespace qel::ui {

// The bytes of the file at `path` (backslashes read as "/"), found by exact,
// case-sensitive bisection of the sorted table.
std::optional<std::string_view> embedded_asset(std::string_view path,
                                               std::span<const EmbeddedAsset> table = embedded_asset_table());

// The media type of a file by the extension of its last path segment.
std::string_view media_type(std::string_view path);

// The Content-Security-Policy of every front-end answer: nothing from another
// origin, no script but the bundle and the inline scripts hashed in
// `inline_script_sources`, no framing, no foreign form targets.
std::string content_security_policy(std::string_view inline_script_sources = embedded_inline_script_sources());

// Never fails: a file of the table, the entry document, or the built-in page,
// each with the policy of the embedded front end.
Response serve_frontend(std::string_view target, std::span<const EmbeddedAsset> table = embedded_asset_table());

}  // namespace qel::ui
