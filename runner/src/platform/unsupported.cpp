#include "platform/unsupported.h"

#include <fmt/format.h>

namespace korvel::platform {

Error not_supported_yet(std::string_view what) {
  return Error(fmt::format("{}: {}", what, kNotSupportedYet));
}

}  // namespace korvel::platform
