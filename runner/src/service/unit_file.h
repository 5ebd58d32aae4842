// The systemd user unit that runs the daemon.
#pragma once

#include <filesystem>
#include <string>

#include "config/paths.h"
#include "util/result.h"

namespace korvel::service {

// `${XDG_CONFIG_HOME:-$HOME/.config}/systemd/user/korvel.service`.
Result<std::filesystem::path> systemd_unit_path();

// The unit's text: ExecStart runs `"<exe>" __run`, Restart=always, wanted by
// default.target. The folders are passed in the environment so that the
// daemon serves the configuration the unit was installed for. Refuses paths
// with control characters or invalid UTF-8 (check_service_exe_path).
Result<std::string> render_unit_file(const std::filesystem::path& exe, const config::Paths& paths);

}  // namespace korvel::service
