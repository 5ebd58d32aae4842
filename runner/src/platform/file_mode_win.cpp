#include "platform/file_mode.h"

namespace korvel::platform {

std::optional<Narrowed> narrow_to_owner(const std::filesystem::path&) { return std::nullopt; }

std::optional<unsigned> owner_mode(const std::filesystem::path&) { return std::nullopt; }

}  // namespace korvel::platform
