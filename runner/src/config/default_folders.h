// Where korvel's configuration and data go by default, below the user's
// folders that the platform layer names (platform/dirs.h).
#pragma once

#include <filesystem>

namespace korvel::config::detail {

struct DefaultFolders {
  std::filesystem::path config;
  std::filesystem::path data;
};

// On Linux `config_home`/korvel and `data_home`/korvel. On Windows both live
// in the roaming folder (`config_home` there), under organisation and
// application: korvel\korvel\config and korvel\korvel\data; `data_home` (the
// local folder) is not used.
DefaultFolders default_folders(const std::filesystem::path& config_home,
                               const std::filesystem::path& data_home);

}  // namespace korvel::config::detail
