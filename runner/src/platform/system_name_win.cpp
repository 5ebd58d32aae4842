#include "platform/system_name.h"

namespace korvel::platform {

std::string_view system_name() { return "windows"; }

std::string_view release_architecture() { return "x86_64"; }

}  // namespace korvel::platform
