// The append file's shared part: its ownership and the loop that writes
// every byte. Each half opens the file and makes the system's calls
// (append_file_impl.h).
#include "platform/append_file.h"

#include <utility>

#include "platform/append_file_impl.h"

namespace korvel::platform {

AppendFile::AppendFile(AppendFile&& other) noexcept : file_(std::exchange(other.file_, kNoFile)) {}

AppendFile& AppendFile::operator=(AppendFile&& other) noexcept {
  if (this != &other) {
    if (file_ != kNoFile) detail::close_append_file(file_);
    file_ = std::exchange(other.file_, kNoFile);
  }
  return *this;
}

AppendFile::~AppendFile() {
  if (file_ != kNoFile) detail::close_append_file(file_);
}

Status AppendFile::append(std::string_view bytes) {
  while (!bytes.empty()) {
    TRY_ASSIGN(std::size_t n, detail::append_some(file_, bytes));
    if (n == 0) return Err(Error("failed to write whole buffer"));
    bytes.remove_prefix(n);
  }
  return ok_status();
}

}  // namespace korvel::platform
