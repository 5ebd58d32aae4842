// What a Windows build answers for a facility its platform layer does not have
// yet: an error that names the facility, so a missing piece fails clearly
// instead of doing something else.
#pragma once

#include <string_view>

#include "util/error.h"

namespace korvel::platform {

inline constexpr std::string_view kNotSupportedYet = "not supported on Windows yet";

// "<what>: not supported on Windows yet".
Error not_supported_yet(std::string_view what);

}  // namespace korvel::platform
