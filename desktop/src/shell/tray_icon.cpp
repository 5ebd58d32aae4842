#include "desktop/src/shell/tray_icon.h"

#include "platform/dirs.h"

namespace korvel::desktop {

Result<std::filesystem::path> tray_icon_dir(const std::optional<std::filesystem::path>& runtime_home,
                                            const std::filesystem::path& app_data_dir) {
  std::filesystem::path base = app_data_dir / "runtime";
  // A runtime folder we do not own (a stale or forged variable) is not used.
  if (runtime_home && platform::check_own_directory(*runtime_home).ok()) base = *runtime_home;
  const std::filesystem::path dir = base / "korvel-desktop";
  if (auto made = platform::create_private_dir(dir); !made.ok()) {
    return Err(std::move(made).error().context("preparing the tray icon folder " + dir.native()));
  }
  return dir;
}

}  // namespace korvel::desktop
