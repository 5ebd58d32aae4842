#include <vector>

#include "platform/search_path.h"

namespace korvel::platform {

std::optional<std::string> search_path_with_first(std::string_view first,
                                                  const std::optional<std::string>& path) {
  // Entries are split at ";" outside double quotes, the quotes dropped;
  // joined again, an entry holding ";" is quoted, and one holding a quote
  // cannot be written at all.
  std::vector<std::string> entries{std::string(first)};
  if (path && !path->empty()) {
    std::string entry;
    bool quoted = false;
    for (char c : *path) {
      if (c == '"') {
        quoted = !quoted;
      } else if (c == ';' && !quoted) {
        entries.push_back(std::move(entry));
        entry.clear();
      } else {
        entry += c;
      }
    }
    entries.push_back(std::move(entry));
  }
  std::string joined;
  for (size_t i = 0; i < entries.size(); ++i) {
    const std::string& entry = entries[i];
    if (entry.find('"') != std::string::npos) return std::nullopt;
    if (i > 0) joined += ';';
    if (entry.find(';') != std::string::npos) {
      joined += '"' + entry + '"';
    } else {
      joined += entry;
    }
  }
  return joined;
}

char search_path_unwritable_char() { return '"'; }

}  // namespace korvel::platform
