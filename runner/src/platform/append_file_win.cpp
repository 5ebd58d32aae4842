#include <algorithm>

#include "platform/append_file.h"
#include "platform/append_file_impl.h"
#include "platform/win_util.h"

namespace korvel::platform {

void detail::close_append_file(NativeFile file) { ::CloseHandle(file); }

Result<AppendFile> AppendFile::open(const std::filesystem::path& path) {
  TRY_ASSIGN(win::OwnerOnly security, win::OwnerOnly::make());
  // Append access alone: every write goes to the end, whoever else writes.
  // The link itself is opened (never what it points at), to be refused.
  HANDLE h =
      ::CreateFileW(path.c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, security.attributes(),
                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Err(win::last_error());
  AppendFile file(h);
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return Err(win::last_error());
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return Err(win::error(ERROR_CANT_ACCESS_FILE));
  }
  return file;
}

Result<std::size_t> detail::append_some(NativeFile file, std::string_view bytes) {
  const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
  DWORD n = 0;
  if (!::WriteFile(file, bytes.data(), chunk, &n, nullptr)) return Err(win::last_error());
  return static_cast<std::size_t>(n);
}

}  // namespace korvel::platform
