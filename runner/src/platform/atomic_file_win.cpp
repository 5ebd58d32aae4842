#include <algorithm>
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

Status fill_win_temp(HANDLE file, std::string_view bytes) {
  while (!bytes.empty()) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error());
    if (n == 0) return Err(Error("failed to write whole buffer"));
    bytes.remove_prefix(n);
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

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, Access access) {
  if (!target.has_filename()) return Err(win::error(ERROR_INVALID_NAME));
  const std::filesystem::path tmp = temp_path_of(target);
  std::optional<win::OwnerOnly> owner_only;
  if (access == Access::owner_only) {
    TRY_ASSIGN(win::OwnerOnly made, win::OwnerOnly::make());
    owner_only.emplace(std::move(made));
  }

  std::lock_guard turn(writers());
  win::UniqueHandle file(::CreateFileW(tmp.c_str(), GENERIC_WRITE,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                       owner_only ? owner_only->attributes() : nullptr,
                                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return Err(win::last_error());
  Status filled = fill_win_temp(file.get(), bytes);
  file.reset();
  if (filled.ok() && !::MoveFileExW(tmp.c_str(), target.c_str(),
                                    MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    // A target that a reader holds open (sharing deletion, as korvel's
    // readers do) cannot be moved over, but it can be replaced: the old file
    // lives on for the reader, the name goes to the new one.
    const DWORD err = ::GetLastError();
    if (err != ERROR_ACCESS_DENIED ||
        !::ReplaceFileW(target.c_str(), tmp.c_str(), nullptr, REPLACEFILE_IGNORE_MERGE_ERRORS,
                        nullptr, nullptr)) {
      filled = Err(win::error(err));
    }
  }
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
