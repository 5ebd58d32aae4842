// Files only the current user may read, created afresh.
#pragma once

#include <filesystem>
#include <string_view>

#include "util/result.h"

namespace korvel::platform {

// Creates `path` (it must not exist yet: an existing file or link of that
// name is never followed or truncated) with mode 0600 and writes `bytes`.
// A failed write removes the file again.
Status create_private_file(const std::filesystem::path& path, std::string_view bytes);

}  // namespace korvel::platform
