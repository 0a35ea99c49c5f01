#pragma once

#include <span>
#include <string_view>

namespace qel::ui {

struct EmbeddedAsset {
  std::string_view path;   // relative to the front end's build output, "/"-separated
  std::string_view bytes;
};

// Sorted by path in ascending byte order; empty in a build without the front end.
std::span<const EmbeddedAsset> embedded_asset_table();

}  // namespace qel::ui
