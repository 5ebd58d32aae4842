// The exact text of config.toml for a Config.
#pragma once

#include <string>

#include "config/config.h"
#include "util/result.h"

namespace korvel::config {

// Builds the whole document from the record alone, in the fixed layout (root
// keys, [daemon], each [[runner]] with its nine sub-tables, each [[workdir]],
// then [cli] when present). Fails as a whole, never with a partial text:
// "path contains invalid UTF-8 characters" for a path that is not UTF-8,
// "out-of-range value for u64 type" for a pool_size above 2^63 - 1 (the largest
// TOML integer), and "string contains invalid UTF-8 characters" for any other
// text that is not UTF-8 (it could not be read back).
Result<std::string> render_config_toml(const Config& config);

}  // namespace korvel::config
