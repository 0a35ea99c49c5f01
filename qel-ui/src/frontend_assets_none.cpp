// The asset table of a build without the front end (no Node.js found).
#include "frontend_assets.h"

namespace qel::ui {

std::span<const EmbeddedAsset> embedded_asset_table() { return {}; }

}  // namespace qel::ui
