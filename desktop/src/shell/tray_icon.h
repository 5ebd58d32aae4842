// Where the tray icon's picture is written for the indicator library, which
// takes a folder to look the icon up in, not the pixels.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace korvel::desktop {

// The folder for the tray icon's file, made if missing: a "korvel-desktop"
// folder in `runtime_home` ($XDG_RUNTIME_DIR) when that is ours, otherwise in
// `app_data_dir`/runtime. Only the user may enter it (mode 0700; a looser one
// of ours is narrowed), and one owned by someone else (made first, or reached
// through a planted link) is refused, so that the file is never written where
// another user could swap it.
Result<std::filesystem::path> tray_icon_dir(const std::optional<std::filesystem::path>& runtime_home,
                                            const std::filesystem::path& app_data_dir);

}  // namespace korvel::desktop
