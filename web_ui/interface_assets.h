#pragma once
// The built web interface compiled into the program: every file of the Vite
// build under its absolute path ("/index.html", "/assets/..."), Brotli
// compressed. Generated at build time from web_ui/.

#include "desktop/asset_table/assets.h"

namespace tavrin::web_ui {

const asset_table::AssetTable& interface_assets();

}  // namespace tavrin::web_ui
