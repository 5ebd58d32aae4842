// The messages of the configuration-changing operations that only run on
// failure (the terminal UI's runner removal, `__managed enroll`, `workdir add`).
// Each is a new error without a cause chain: the wrapped text is part of it.
#pragma once

#include <string_view>

#include "util/error.h"

namespace korvel::cli {

// "no runner named {} in config.toml"
Error err_no_runner_named(std::string_view name);
// "managed config failed validation: {}"
Error err_managed_config_invalid(std::string_view validation);
// "invalid config after add: {}"
Error err_invalid_config_after_add(std::string_view validation);
// "resolving path {}: {}"
Error err_resolving_path(std::string_view path, std::string_view os_error);
// "resolving worktrees_dir {}: {}"
Error err_resolving_worktrees_dir(std::string_view path, std::string_view os_error);

}  // namespace korvel::cli
