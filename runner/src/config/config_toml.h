// Reading a Config from the text of config.toml.
#pragma once

#include <string_view>

#include "config/config.h"
#include "util/result.h"

namespace korvel::config {

// Parses the TOML text and reads the records; no validation, no migration.
// The error is the TOML reader's or the record reader's message, with the
// position in the text (" at line L column C") where one is known.
Result<Config> parse_config_toml(std::string_view text);

}  // namespace korvel::config
