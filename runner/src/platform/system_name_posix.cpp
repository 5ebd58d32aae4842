#include "platform/system_name.h"

namespace korvel::platform {

std::string_view system_name() { return "linux"; }

std::string_view release_architecture() {
#if defined(__x86_64__)
  return "x86_64";
#elif defined(__aarch64__)
  return "aarch64";
#else
  return "unknown";
#endif
}

}  // namespace korvel::platform
