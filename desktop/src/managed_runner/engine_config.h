// The agent engine's configuration and its model credential, both shared by
// every managed runner of the device.
//
// The engine reads codex_home/config.toml and gets its credential by running
// the shipped `korvel __managed model-token --file <model.token>`, which
// prints what the desktop stored there.
#pragma once

#include <string>
#include <string_view>

#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

struct AgentProfile {
  bool available = false;
  std::string base_url{};
  std::string model{};
  std::string reason_code{};
  bool operator==(const AgentProfile&) const = default;
};

// Drops double quotes, backslashes and control characters (U+0000–U+001F,
// U+007F–U+009F) and keeps at most 512 of the remaining characters, so a value
// can go between two quotes of a TOML line as it is.
std::string sanitize_config_string(std::string_view text);

// The configuration file's 18 lines.
std::string engine_config_text(const ManagedPaths& paths, const AgentProfile& profile);

// Refuses an unavailable profile ("profile unavailable ({reason}); refusing to
// write an engine config that cannot run") and leaves the old file in place.
Status write_engine_config(const AppFolders& folders, const AgentProfile& profile);

// Stores the trimmed credential, mode 0600, with no line end.
Status write_model_token(const AppFolders& folders, std::string_view token);

}  // namespace korvel::managed_runner
