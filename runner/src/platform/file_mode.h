// Keeping a file that holds secrets to its owner.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"

namespace korvel::platform {

// What narrow_to_owner found on a file open to others.
struct Narrowed {
  unsigned old_mode = 0;  // the permission bits it had (e.g. 0644)
  unsigned new_mode = 0;  // the bits it was given (e.g. 0600)
  Status changed;         // the bare OS error when the change failed
};

// A regular file (links followed) with any group or other permission bit
// loses those bits and keeps its owner's (0644 becomes 0600, a file made
// read-only as 0444 becomes 0400), with at least read and write for the owner
// when it had neither; nothing when it had none, is missing or is not a
// regular file. On Windows, where access is an ACL rather than mode bits,
// nothing is done.
std::optional<Narrowed> narrow_to_owner(const std::filesystem::path& path);

// The owner's part of the permission bits of a regular file (links followed),
// for a writer that replaces it to keep: 0400 for a file its owner made
// read-only, 0600 for one with no owner bits. nullopt when it is missing or is
// not a regular file, and on Windows.
std::optional<unsigned> owner_mode(const std::filesystem::path& path);

// The owner's part of `mode`, as above.
constexpr unsigned owner_part(unsigned mode) { return (mode & 0700) == 0 ? 0600 : mode & 0700; }

}  // namespace korvel::platform
