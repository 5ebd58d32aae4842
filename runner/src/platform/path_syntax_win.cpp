/*
 * Reads and rewrites Windows path text by its characters alone, without asking the system. The
 * root search looks only for backslashes, so text with '/' must go through plain_path_text first.
 */
#include <algorithm>

#include "platform/path_syntax.h"

namespace korvel::platform {

std::string_view path_separators() { return "/\\"; }

bool is_path_separator(char c) { return c == '\\' || c == '/'; }

char preferred_path_separator() { return '\\'; }

std::size_t path_root_length(std::string_view text) {
  constexpr char kSep = '\\';
  if (text.size() >= 3 && text[1] == ':' && text[2] == kSep) return 3;
  if (text.size() >= 2 && text[0] == kSep && text[1] == kSep) {
    const std::size_t server_end = text.find(kSep, 2);
    // A server without a share, or an empty server name, makes no root.
    if (server_end == std::string_view::npos || server_end == 2) return 0;
    const std::size_t share_end = text.find(kSep, server_end + 1);
    if (share_end == server_end + 1) return 0;
    if (share_end == std::string_view::npos) return text.size();
    // For "\\srv\share\x" the share ends at index 11, so the root is 12 bytes.
    return share_end + 1;
  }
  return 0;
}

std::string plain_path_text(std::string text) {
  std::replace(text.begin(), text.end(), '/', '\\');
  if (text.starts_with("\\\\?\\UNC\\")) {
    // Keeps the two leading backslashes: "\\?\UNC\srv\share" becomes "\\srv\share".
    text.erase(2, 6);
  } else if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\")) {
    text.erase(0, 4);
  }
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
  return text;
}

bool path_names_volume_or_stream(std::string_view text) {
  return text.find(':') != std::string_view::npos;
}

}  // namespace korvel::platform
