#include "platform/atomic_file.h"
#include "platform/unsupported.h"

namespace korvel::platform {

Status write_atomic(const std::filesystem::path&, std::string_view, mode_t) {
  return Err(not_supported_yet("replacing a file atomically"));
}

}  // namespace korvel::platform
