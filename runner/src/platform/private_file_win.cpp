/*
 * Creates a new file under the security attributes of win::OwnerOnly and writes the bytes in
 * chunks, deleting it when a write fails.
 */
#include <algorithm>

#include "platform/private_file.h"
#include "platform/win_util.h"

namespace korvel::platform {

Status create_private_file(const std::filesystem::path& path, std::string_view bytes) {
  TRY_ASSIGN(win::OwnerOnly security, win::OwnerOnly::make());
  win::UniqueHandle file(
      ::CreateFileW(path.c_str(), GENERIC_WRITE, 0, security.attributes(), CREATE_NEW,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!file.valid()) return Err(win::last_error());
  while (!bytes.empty()) {
    // WriteFile takes a 32-bit length, so larger input goes in pieces of at most 1 GiB.
    const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(bytes.size(), 1u << 30));
    DWORD n = 0;
    if (!::WriteFile(file.get(), bytes.data(), chunk, &n, nullptr) || n == 0) {
      Error e = n == 0 && ::GetLastError() == ERROR_SUCCESS ? Error("failed to write whole buffer")
                                                            : win::last_error();
      // Opened without sharing, the file cannot be deleted until this handle is closed.
      file.reset();
      ::DeleteFileW(path.c_str());
      return Err(std::move(e));
    }
    bytes.remove_prefix(n);
  }
  return ok_status();
}

}  // namespace korvel::platform
