#include "platform/file_identity.h"

namespace korvel::platform {

std::optional<FileIdentity> file_identity(const std::filesystem::path&) { return std::nullopt; }

}  // namespace korvel::platform
