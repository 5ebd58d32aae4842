// Telling whether a file is still the one looked at before.
#pragma once

#include <compare>
#include <cstdint>
#include <filesystem>
#include <optional>

namespace korvel::platform {

// Which file a name leads to (links followed) and the marks every change of
// it leaves: another file renamed into its place has another identity, and a
// write or a truncation changes its size or change time.
// On Windows the device is the volume's serial number and the inode the
// file's index. The times are nanoseconds since 1970 (UTC).
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  std::int64_t modified_ns = 0;
  std::int64_t changed_ns = 0;
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

// nullopt when the name leads to nothing (or cannot be examined).
std::optional<FileIdentity> file_identity(const std::filesystem::path& path);

}  // namespace korvel::platform
