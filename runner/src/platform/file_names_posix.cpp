#include <system_error>

#include "platform/file_names.h"

namespace korvel::platform {

namespace fs = std::filesystem;

std::string comparable_path_text(std::string text) { return text; }

bool file_name_is_dot_git(std::string_view name) { return name == ".git"; }

std::optional<fs::path> resolve_existing_name(const fs::path& path) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec || !fs::exists(st)) return std::nullopt;
  if (st.type() != fs::file_type::symlink) return path;
  fs::path real = fs::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

}  // namespace korvel::platform
