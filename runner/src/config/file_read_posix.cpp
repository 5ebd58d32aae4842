#include <cerrno>
#include <fstream>
#include <system_error>

#include "config/file_read.h"
#include "platform/os_error.h"
#include "util/text.h"

namespace korvel::config::detail {

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  errno = 0;
  std::ifstream file(path, std::ios::binary);
  if (!file) return Err(platform::os_error(errno ? errno : EIO));
  std::string text;
  char buffer[16384];
  while (true) {
    file.read(buffer, sizeof buffer);
    const auto n = static_cast<std::size_t>(file.gcount());
    text.append(buffer, n);
    if (text.size() > max_bytes) return Err(Error::format("larger than {} bytes", max_bytes));
    if (n < sizeof buffer) break;
  }
  // A folder opens, and then reads as an error that the stream may report as
  // its end: ask the file system.
  std::error_code ec;
  if (std::filesystem::is_directory(path, ec)) return Err(platform::os_error(EISDIR));
  if (file.bad()) return Err(platform::os_error(errno ? errno : EIO));
  return utf8_text(path, std::move(text));
}

}  // namespace korvel::config::detail
