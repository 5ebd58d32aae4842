#include <utility>

#include "platform/append_file.h"
#include "platform/unsupported.h"

namespace korvel::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  fd_ = std::exchange(other.fd_, -1);
  return *this;
}

AppendFile::~AppendFile() = default;

Result<AppendFile> AppendFile::open(const std::filesystem::path&) {
  return Err(not_supported_yet("appending to a file"));
}

Status AppendFile::append(std::string_view) { return Err(not_supported_yet("appending to a file")); }

}  // namespace korvel::platform
