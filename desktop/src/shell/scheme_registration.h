// Registering the `korvel` link scheme for the current user: a desktop entry
// under $XDG_DATA_HOME/applications that handles x-scheme-handler/korvel, made
// the default handler in the user's mimeapps.list ($XDG_CONFIG_HOME). Both are
// written again at every start, so a moved program is found again.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvel::desktop {

inline constexpr std::string_view kDesktopEntryName = "korvel-desktop.desktop";

// The desktop entry's text for the program at `executable`.
std::string desktop_entry_text(const std::filesystem::path& executable,
                               const std::vector<std::string>& schemes,
                               std::string_view app_identifier);

// `existing` (a mimeapps.list, possibly empty) with each scheme's handler set
// to our entry in [Default Applications]; every other line is kept.
std::string merge_mimeapps(std::string_view existing, const std::vector<std::string>& schemes);

// Whether the program lies in a system-managed package folder (a component
// named WindowsApps in any letter case), where no registration is written.
bool in_managed_package_folder(const std::filesystem::path& executable);

// Writes both files (atomically). Folders are taken from the environment as
// the XDG base-directory rules say.
Status register_url_schemes(const std::filesystem::path& executable,
                            const std::vector<std::string>& schemes,
                            std::string_view app_identifier);

}  // namespace korvel::desktop
