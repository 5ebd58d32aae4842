/*
 * Platform lookups that fall back to a fixed value when the platform gives none.
 */
#include "tui/tui_tasks.h"

#include "platform/dirs.h"
#include "platform/hostname.h"
#include "tui/overlay.h"

namespace korvel::tui {

std::filesystem::path TuiTasks::cache_dir() {
  if (auto home = platform::cache_home()) return *home / "korvel";
  // Not a bare "korvel", which would resolve against the current directory.
  return {};
}

std::string TuiTasks::host_name() { return platform::kernel_host_name().value_or("localhost"); }

}  // namespace korvel::tui
