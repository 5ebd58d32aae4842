/*
 * Puts both default folders side by side below the first folder given; the second parameter is
 * unnamed because nothing reads it.
 */
#include "config/default_folders.h"

namespace korvel::config::detail {

DefaultFolders default_folders(const std::filesystem::path& config_home,
                               const std::filesystem::path&) {
  const std::filesystem::path project = config_home / "korvel" / "korvel";
  return {project / "config", project / "data"};
}

}  // namespace korvel::config::detail
