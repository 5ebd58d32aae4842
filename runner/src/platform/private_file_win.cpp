#include "platform/private_file.h"
#include "platform/unsupported.h"

namespace korvel::platform {

Status create_private_file(const std::filesystem::path&, std::string_view) {
  return Err(not_supported_yet("creating a private file"));
}

}  // namespace korvel::platform
