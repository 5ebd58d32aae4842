/*
 * Puts each default folder in a korvel directory directly below its own home folder.
 */
#include "config/default_folders.h"

namespace korvel::config::detail {

DefaultFolders default_folders(const std::filesystem::path& config_home,
                               const std::filesystem::path& data_home) {
  return {config_home / "korvel", data_home / "korvel"};
}

}  // namespace korvel::config::detail
