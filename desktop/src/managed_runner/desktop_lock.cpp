#include "desktop/src/managed_runner/desktop_lock.h"

#include <fmt/format.h>
#include <unistd.h>

#include <charconv>
#include <fstream>
#include <string>
#include <system_error>

#include "util/text.h"

namespace korvel::managed_runner {
namespace {

std::filesystem::path lock_file(const AppFolders& folders) {
  return folders.app_data_dir / "desktop.lock";
}
std::filesystem::path record_file(const AppFolders& folders) {
  return folders.app_data_dir / "desktop.instance";
}

std::optional<long> recorded_pid(const AppFolders& folders) {
  std::ifstream in(record_file(folders));
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string_view digits = util::trim(text);
  long pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (ec != std::errc() || end != digits.data() + digits.size() || pid <= 0) return std::nullopt;
  return pid;
}

}  // namespace

DesktopLock::~DesktopLock() {
  if (!lock_.held()) return;
  std::error_code ec;
  std::filesystem::remove(record_, ec);
}

Result<DesktopLock> take_desktop_lock(const AppFolders& folders) {
  std::error_code ec;
  std::filesystem::create_directories(folders.app_data_dir, ec);
  if (ec) {
    return Err(Error(fmt::format("creating {}: {}", folders.app_data_dir.native(), ec.message())));
  }
  Result<platform::FileLock> opened = platform::FileLock::open(lock_file(folders));
  if (!opened.ok()) {
    return Err(std::move(opened).error().context("opening the desktop's lock " +
                                                 lock_file(folders).native()));
  }
  platform::FileLock lock = std::move(opened).value();
  Result<bool> taken = lock.try_lock();
  if (!taken.ok()) {
    return Err(std::move(taken).error().context("taking the desktop's lock " +
                                                lock_file(folders).native()));
  }
  if (!*taken) {
    const std::optional<long> pid = recorded_pid(folders);
    const std::string who = pid ? fmt::format("another Korvel desktop (pid {})", *pid)
                                : std::string("another Korvel desktop");
    return Err(Error(fmt::format("{} already runs for {}", who, folders.app_data_dir.native())));
  }
  Status written =
      write_file_atomic(record_file(folders), fmt::format("{}\n", static_cast<long>(::getpid())));
  if (!written.ok()) {
    return Err(std::move(written).error().context("writing the desktop's record " +
                                                  record_file(folders).native()));
  }
  return DesktopLock(std::move(lock), record_file(folders));
}

std::optional<long> other_live_desktop(const AppFolders& folders) {
  Result<platform::FileLock> opened = platform::FileLock::open(lock_file(folders));
  // No lock file can be had (no data folder yet): no desktop has ever held it.
  if (!opened.ok()) return std::nullopt;
  Result<bool> taken = opened->try_lock();
  if (taken.ok() && *taken) return std::nullopt;  // free: released as `opened` goes
  const std::optional<long> pid = recorded_pid(folders);
  if (pid && *pid == static_cast<long>(::getpid())) return std::nullopt;
  return pid.value_or(0);
}

}  // namespace korvel::managed_runner
