// The front end the desktop ships, as generated at build time from the front
// end's build output (link korvel_frontend_asset_data).
#pragma once

#include "desktop/frontend/assets/asset_table.h"

namespace korvel::frontend_assets {

// A view of static data: cheap to call, the same table on every call.
AssetTable embedded_asset_table();

}  // namespace korvel::frontend_assets
