// Keeping a file that holds secrets to its owner.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace korvel::platform {

// What narrow_to_owner found on a file open to others.
struct Narrowed {
  unsigned old_mode = 0;  // the permission bits it had (e.g. 0644)
  Status changed;         // the bare OS error when the change failed
};

// A regular file (links followed) with any group or other permission bit is
// set to 0600 (read and write for its owner only); nothing when it had none,
// is missing or is not a regular file. On Windows, where access is an ACL
// rather than mode bits, nothing is done.
std::optional<Narrowed> narrow_to_owner(const std::filesystem::path& path);

}  // namespace korvel::platform
