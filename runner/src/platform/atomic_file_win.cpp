#include <algorithm>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>

#include "platform/atomic_file.h"
#include "platform/win_util.h"

namespace korvel::platform {
namespace {

// The temporary file of `target`: its name with the extension "tmp", or with
// ".tmp" added when it has none (a name whose only dot leads it has none) or
// already ends so.
std::filesystem::path temp_path_of(const std::filesystem::path& target) {
  std::filesystem::path tmp = target;
  tmp.replace_extension(L".tmp");
  if (tmp == target) tmp += L".tmp";
  return tmp;
}

// 100-nanosecond ticks from 1601-01-01, the start of a FILETIME.
FILETIME file_time_of(std::chrono::system_clock::time_point t) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  const std::int64_t ticks =
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() / 100 +
      kTicksFrom1601To1970;
  FILETIME ft;
  ft.dwLowDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) & 0xFFFFFFFFu);
  ft.dwHighDateTime = static_cast<DWORD>(static_cast<std::uint64_t>(ticks) >> 32);
  return ft;
}

Status fill_win_temp(HANDLE file, std::string_view bytes,
                     std::optional<std::chrono::system_clock::time_point> modified) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error());
    if (n == 0) return Err(Error("failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  if (modified) {
    const FILETIME ft = file_time_of(*modified);
    if (!::SetFileTime(file, nullptr, nullptr, &ft)) return Err(win::last_error());
  }
  if (!::FlushFileBuffers(file)) return Err(win::last_error());
  return {};
}

// One fixed temporary name per target: two writers of one process must not
// truncate each other's file, so they take turns.
std::mutex& writers() {
  static std::mutex m;
  return m;
}

// One try of the move: MoveFileExW, then, when `replace` says so, ReplaceFileW
// for a target that a reader holds open sharing deletion, which can be
// replaced but not moved over (the old file lives on for the reader, the name
// goes to the new one).
DWORD move_over(const std::filesystem::path& from, const std::filesystem::path& to, bool replace) {
  if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
    return ERROR_SUCCESS;
  const DWORD err = ::GetLastError();
  if (err != ERROR_ACCESS_DENIED || !replace) return err;
  if (::ReplaceFileW(to.c_str(), from.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS, nullptr,
                     nullptr))
    return ERROR_SUCCESS;
  const DWORD replace_err = ::GetLastError();
  // Without a backup name a failed replace has moved nothing, or has removed
  // the target and left `from` as it was (ERROR_UNABLE_TO_MOVE_REPLACEMENT):
  // the next try's move then finds no target in its way.
  return replace_err == ERROR_UNABLE_TO_REMOVE_REPLACED ||
                 replace_err == ERROR_UNABLE_TO_MOVE_REPLACEMENT
             ? ERROR_ACCESS_DENIED
             : replace_err;
}

// A target held open without delete sharing refuses both; such holders (a
// scanner, an indexer, a backup tool) mostly let go within moments.
bool held_by_another(DWORD err) {
  return err == ERROR_ACCESS_DENIED || err == ERROR_SHARING_VIOLATION ||
         err == ERROR_LOCK_VIOLATION;
}

}  // namespace

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  constexpr int kTries = 8;
  DWORD wait_ms = 10;
  for (int attempt = 1;; ++attempt) {
    // The replace is tried first and last: in between, a move is what
    // succeeds once a holder that denied deletion lets go. (Wine's
    // ReplaceFileW leaves an empty "rf….tmp" beside the target each time it
    // fails.)
    const DWORD err = move_over(from, to, attempt == 1 || attempt == kTries);
    if (err == ERROR_SUCCESS) return {};
    if (!held_by_another(err) || attempt == kTries) return Err(win::error(err));
    ::Sleep(wait_ms);  // 10, 20, … 640 ms: about 1.3 s in all
    wait_ms *= 2;
  }
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, Access access) {
  AtomicWrite how;
  how.access = access;
  return write_atomic(target, bytes, how);
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWrite& how) {
  if (!target.has_filename()) return Err(win::error(ERROR_INVALID_NAME));
  const std::filesystem::path tmp = temp_path_of(target);
  std::optional<win::OwnerOnly> owner_only;
  if (how.access == Access::owner_only) {
    TRY_ASSIGN(win::OwnerOnly made, win::OwnerOnly::make());
    owner_only.emplace(std::move(made));
  }

  std::lock_guard turn(writers());
  win::UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       owner_only ? owner_only->attributes() : nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err(win::last_error());
  Status filled = fill_win_temp(file.get(), bytes, how.modified);
  file.reset();
  if (filled.ok()) filled = replace_file(tmp, target);
  if (!filled.ok()) {
    // It holds the whole new contents, tokens among them.
    ::DeleteFileW(tmp.c_str());
    return filled;
  }
  return {};
}

Result<std::string> read_whole_file(const std::filesystem::path& path, std::size_t max_bytes) {
  win::UniqueHandle file(::CreateFileW(path.c_str(), GENERIC_READ,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err(win::last_error());
  std::string text;
  char buffer[16384];
  while (true) {
    DWORD n = 0;
    if (!::ReadFile(file.get(), buffer, sizeof buffer, &n, nullptr)) return Err(win::last_error());
    if (n == 0) break;
    text.append(buffer, n);
    if (text.size() > max_bytes) return Err(Error::format("larger than {} bytes", max_bytes));
  }
  return text;
}

}  // namespace korvel::platform
