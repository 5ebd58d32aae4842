#include "config/file_read.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include "platform/os_error.h"
#include "util/text.h"

namespace korvel::config::detail {

Result<std::string> read_utf8_file(const std::filesystem::path& path, std::size_t max_bytes) {
  errno = 0;
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"),
                                                       &std::fclose);
  if (!file) return Err(platform::os_error(errno));
  std::string text;
  char buffer[16384];
  while (true) {
    std::size_t n = std::fread(buffer, 1, sizeof buffer, file.get());
    text.append(buffer, n);
    if (text.size() > max_bytes) return Err(Error::format("larger than {} bytes", max_bytes));
    if (n < sizeof buffer) break;
  }
  // Reading a folder fails here (EISDIR) rather than at open.
  if (std::ferror(file.get())) return Err(platform::os_error(errno ? errno : EIO));
  if (!util::is_valid_utf8(text)) return Err(Error("stream did not contain valid UTF-8"));
  return text;
}

Result<std::string> read_user_file(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(path, ec);
  // A missing or unreadable file is for the read to report, with its OS error.
  if (!ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st))
    return Err(Error(path.string() + " is not a regular file"));
  return read_utf8_file(path, kMaxUserFileBytes);
}

}  // namespace korvel::config::detail
