/*
 * Answers the path questions for a system where '/' alone separates names and is itself the whole
 * root, so no text needs rewriting.
 */
#include "platform/path_syntax.h"

namespace korvel::platform {

std::string_view path_separators() { return "/"; }

bool is_path_separator(char c) { return c == '/'; }

char preferred_path_separator() { return '/'; }

std::size_t path_root_length(std::string_view text) {
  return !text.empty() && text[0] == '/' ? 1 : 0;
}

std::string plain_path_text(std::string text) { return text; }

bool path_names_volume_or_stream(std::string_view) { return false; }

}  // namespace korvel::platform
