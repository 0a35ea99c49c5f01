#pragma once

#include <span>
#include <string_view>

namespace qel::ui {

struct EmbeddedAsset {
  std::string_view path;   // relative to the front end's build output, "/"-separated
  std::string_view bytes;
  // A strong entity tag of the bytes, quotes included ("\"<hex digest>\""),
  // computed when the table was generated.
  std::string_view etag = {};
};

// Sorted by path in ascending byte order; empty in a build without the front end.
std::span<const EmbeddedAsset> embedded_asset_table();

// The script-src sources that let the entry document's inline scripts run:
// "'sha256-<base64>'" per script, space-separated, hashed when the table was
// generated; empty when there are none (a build without the front end).
std::string_view embedded_inline_script_sources();

}  // namespace qel::ui
