// A file opened for appending whole records, readable only by its owner.
#pragma once

#include <filesystem>
#include <string_view>

#include "platform/native_file.h"
#include "util/result.h"

namespace korvel::platform {

// Move-only; closes the file when dropped. Blocking calls: run them off the
// async runtime's worker threads.
class AppendFile {
 public:
  AppendFile() = default;
  AppendFile(AppendFile&& other) noexcept;
  AppendFile& operator=(AppendFile&& other) noexcept;
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;
  ~AppendFile();

  // Opens `path` for appending, creating it with mode 0600 when it does not
  // exist and keeping what it holds. A file that exists with a wider mode is
  // narrowed to 0600. A symbolic link at `path` is refused. Errors are the bare
  // OS error. On Windows a new file gets an owner-only descriptor (an existing
  // one keeps its own), and the file is shared for reading, writing and
  // deletion, so it can be renamed or removed while it is open.
  static Result<AppendFile> open(const std::filesystem::path& path);

  // Appends every byte, in one write where the system allows, so that the
  // bytes have reached the operating system when it returns. A write that
  // takes no byte fails with "failed to write whole buffer".
  Status append(std::string_view bytes);

  bool is_open() const { return file_ != kNoFile; }

 private:
  explicit AppendFile(NativeFile file) : file_(file) {}
  NativeFile file_ = kNoFile;
};

}  // namespace korvel::platform
