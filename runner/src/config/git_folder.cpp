#include "config/git_folder.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>

#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config {

namespace fs = std::filesystem;

std::optional<std::string> git_file_first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return std::string(util::trim(line));
}

fs::path git_file_named_path(const fs::path& base, const std::string& text) {
  fs::path p = util::path_from_utf8(text);
  return p.is_absolute() ? p : base / p;
}

Result<fs::path> checkout_shared_git_folder(const fs::path& checkout) {
  std::error_code ec;
  const fs::path dot_git = checkout / ".git";
  const auto type = fs::symlink_status(dot_git, ec).type();
  if (type == fs::file_type::directory) return dot_git;
  if (type != fs::file_type::regular) return Err(Error("the clone has no .git"));
  auto link = git_file_first_line(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return Err(Error("the clone's .git names nothing"));
  const fs::path own = git_file_named_path(checkout, link->substr(8));
  auto common = git_file_first_line(own / "commondir");
  if (!common) return own;
  return git_file_named_path(own, *common);
}

}  // namespace korvel::config
