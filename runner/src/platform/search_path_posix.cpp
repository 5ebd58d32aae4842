#include "platform/search_path.h"

namespace korvel::platform {

std::optional<std::string> search_path_with_first(std::string_view first,
                                                  const std::optional<std::string>& path) {
  if (first.find(':') != std::string_view::npos) return std::nullopt;
  std::string joined(first);
  if (path && !path->empty()) {
    // Entries are kept as they are, empty ones included, so joining the
    // daemon's PATH back together is the original text.
    joined += ':';
    joined += *path;
  }
  return joined;
}

char search_path_unwritable_char() { return ':'; }

}  // namespace korvel::platform
