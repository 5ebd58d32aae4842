// The table the tests serve from: generated at build time from testdata/dist
// by the real generator (korvel_frontend_test_assets).
#pragma once

#include "desktop/frontend/assets/asset_table.h"

namespace korvel::frontend_assets {

AssetTable test_asset_table();

}  // namespace korvel::frontend_assets
