// Renders a built asset table as a C++ source file of constant data: one
// character array holding keys, streams and hash texts, the displacement
// pairs, the entries and the script hashes, all constant-initialised (no code
// runs before main), and one function that returns the AssetTable over them.
#pragma once

#include <string>
#include <string_view>

#include "desktop/frontend/assets/generator/table_builder.h"
#include "util/result.h"

namespace korvel::asset_generator {

// `function` is the qualified name of the function to define, e.g.
// "korvel::frontend_assets::embedded_asset_table"; its declaration is the
// caller's (`frontend_assets::AssetTable NAME();`). Fails for a name that is
// not a qualified C++ identifier.
Result<std::string> write_table_source(const BuiltTable& built, std::string_view function,
                                       std::string_view origin);

}  // namespace korvel::asset_generator
