// The file lock's Windows half: LockFileEx over the whole range of a handle
// of the lock file.
#include "platform/file_lock.h"
#include "platform/file_lock_impl.h"
#include "platform/win_util.h"

namespace korvel::platform {
namespace {

// The whole file: offset 0 (in the zeroed OVERLAPPED) and the largest
// length, both halves at their maximum.
constexpr DWORD kAllLow = 0xFFFFFFFF;
constexpr DWORD kAllHigh = 0xFFFFFFFF;

}  // namespace

Result<FileLock> FileLock::open(const std::filesystem::path& path) {
  TRY_ASSIGN(win::OwnerOnly security, win::OwnerOnly::make());
  HANDLE h = ::CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           security.attributes(), OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(win::last_error());
  return FileLock(h, path);
}

void detail::close_lock_file(NativeFile file) { ::CloseHandle(file); }

Status detail::lock_whole_file(NativeFile file) {
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK, 0, kAllLow, kAllHigh, &at)) {
    return Err(win::last_error());
  }
  return {};
}

Result<bool> detail::try_lock_whole_file(NativeFile file) {
  OVERLAPPED at{};
  if (!::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, kAllLow, kAllHigh,
                    &at)) {
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return false;
    return Err(win::error(err));
  }
  return true;
}

void detail::unlock_whole_file(NativeFile file) {
  OVERLAPPED at{};
  ::UnlockFileEx(file, 0, kAllLow, kAllHigh, &at);
}

}  // namespace korvel::platform
