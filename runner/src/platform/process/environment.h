// The child's environment: the parent's, changed by a Command's edits.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/process/command.h"
#include "util/result.h"

namespace korvel::platform::detail {

// "NAME=value" entries, in the order of `base` (entries without "=" are
// dropped), with new names appended in the order they were set. Fails for a
// name that is empty or holds "=" or NUL, and for a value that holds NUL.
Result<std::vector<std::string>> build_environment(const std::vector<EnvEdit>& edits,
                                                   const char* const* base);

// The value of `name` in a list built by build_environment.
std::optional<std::string_view> find_variable(const std::vector<std::string>& env,
                                              std::string_view name);

}  // namespace korvel::platform::detail
