// The OS calls of the engine's socket handling (internal to the HTTP client).
//
// curl's descriptors are opened and closed here, and watched through a
// close-on-exec duplicate. A duplicate outlives curl's own descriptor, so the
// number can come back as another file: its identity tells the two apart.
#pragma once

#include <cstdint>
#include <optional>

namespace korvel::platform::http::detail {

struct FileIdentity {
  std::uint64_t inode = 0;
  std::uint64_t device = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The file behind `fd`; nullopt when `fd` is not open.
std::optional<FileIdentity> file_identity(int fd);

// A close-on-exec duplicate of `fd`; throws std::system_error when none can be made.
int duplicate_descriptor(int fd);

// A close-on-exec socket, as curl asks for one; -1 on failure.
int open_socket(int family, int type, int protocol);

// Closes a descriptor; 0, or -1 with errno set.
int close_descriptor(int fd);

}  // namespace korvel::platform::http::detail
