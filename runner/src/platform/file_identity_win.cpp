#include "platform/file_identity.h"
#include "platform/win_util.h"

namespace korvel::platform {
namespace {

// Nanoseconds since 1970 of a count of 100-nanosecond ticks since 1601.
std::int64_t unix_ns(std::int64_t ticks) {
  constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
  return (ticks - kTicksFrom1601To1970) * 100;
}

}  // namespace

std::optional<FileIdentity> file_identity(const std::filesystem::path& path) {
  // Attributes only: such a handle passes whatever sharing another program
  // opened the file with, and keeps no one from writing, moving or deleting it.
  win::UniqueHandle file(::CreateFileW(
      path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return std::nullopt;
  BY_HANDLE_FILE_INFORMATION info;
  FILE_BASIC_INFO basic;
  if (!::GetFileInformationByHandle(file.get(), &info) ||
      !::GetFileInformationByHandleEx(file.get(), FileBasicInfo, &basic, sizeof basic)) {
    return std::nullopt;
  }
  auto join = [](DWORD high, DWORD low) {
    return (static_cast<std::uint64_t>(high) << 32) | static_cast<std::uint64_t>(low);
  };
  return FileIdentity{info.dwVolumeSerialNumber, join(info.nFileIndexHigh, info.nFileIndexLow),
                      join(info.nFileSizeHigh, info.nFileSizeLow),
                      unix_ns(basic.LastWriteTime.QuadPart), unix_ns(basic.ChangeTime.QuadPart)};
}

}  // namespace korvel::platform
