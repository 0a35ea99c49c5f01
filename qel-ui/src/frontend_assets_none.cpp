// The asset table of a build without the front end: the server then answers
// every front-end path with its built-in page.
#include "frontend_assets.h"

namespace qel::ui {

std::span<const EmbeddedAsset> embedded_asset_table() { return {}; }

// The built-in page runs no script.
std::string_view embedded_inline_script_sources() { return {}; }

}  // namespace qel::ui
