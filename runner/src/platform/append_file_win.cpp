#include <utility>

#include "platform/append_file.h"
#include "platform/win_util.h"

namespace korvel::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : file_(std::exchange(other.file_, kNoFile)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) ::CloseHandle(file_);
    file_ = std::exchange(other.file_, kNoFile);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (file_ != kNoFile) ::CloseHandle(file_);
}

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

Status AppendFile::append(std::string_view bytes) {
  const char* p = bytes.data();
  std::size_t left = bytes.size();
  while (left > 0) {
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(left, 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file_, p, chunk, &n, nullptr)) return Err(win::last_error());
    if (n == 0) return Err(Error("failed to write whole buffer"));
    p += n;
    left -= n;
  }
  return ok_status();
}

}  // namespace korvel::platform
