#include "workspace/git_read.h"

#include <fstream>
#include <system_error>

#include "config/git_folder.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/origin_record.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

// The git folder the whole clone shares: "<canonical>/.git", or, for a clone
// that is itself a linked worktree, the folder its git folder's "commondir"
// names.
Result<fs::path> common_git_dir(const fs::path& canonical) {
  if (auto recorded = recorded_shared_folder(comparable_path(canonical))) return *recorded;
  TRY_ASSIGN(fs::path folder, config::checkout_shared_git_folder(canonical));
  return comparable_path(folder);
}

}  // namespace

std::vector<std::string_view> git_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

std::optional<std::string> first_line(const fs::path& file) {
  return config::git_file_first_line(file);
}

fs::path named_path(const fs::path& base, const std::string& text) {
  return config::git_file_named_path(base, text);
}

std::optional<fs::path> common_git_dir_of(const GitPlace& where) {
  if (where.git_dir()) {
    if (!where.common_dir().empty()) return where.common_dir();
    auto common = first_line(*where.git_dir() / "commondir");
    if (!common) return comparable_path(*where.git_dir());
    return comparable_path(named_path(*where.git_dir(), *common));
  }
  auto common = common_git_dir(where.dir());
  if (!common.ok()) return std::nullopt;
  return *common;
}

Result<fs::path> shared_git_dir(const fs::path& canonical) { return common_git_dir(canonical); }

Result<CheckedWorktree> check_worktree_of(const fs::path& canonical, const fs::path& dir) {
  auto refuse = [&](std::string_view why) {
    return Err(Error::format("{} is not a worktree of {}: {}", util::quoted(path_text(dir)),
                             util::quoted(path_text(canonical)), why));
  };
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    return refuse("it is not a folder");
  }
  const fs::path dot_git = dir / ".git";
  const auto type = fs::symlink_status(dot_git, ec).type();
  if (type == fs::file_type::not_found) return refuse("its .git is gone");
  if (type != fs::file_type::regular) return refuse("its .git is not a worktree's link");
  auto link = first_line(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return refuse("its .git names no git folder");
  const fs::path git_dir = comparable_path(named_path(dir, link->substr(8)));
  auto common = common_git_dir(canonical);
  if (!common.ok()) return refuse(common.error().message());
  if (git_dir.parent_path() != *common / "worktrees") {
    return refuse("its .git names another repository");
  }
  // git's own link back from the clone to the worktree's ".git".
  auto back = first_line(git_dir / "gitdir");
  if (!back || comparable_path(named_path(git_dir, *back)) != comparable_path(dot_git)) {
    return refuse("the clone does not list it there");
  }
  // git takes the shared configuration, objects and refs from the folder
  // "commondir" names: one that names another folder makes the worktree
  // another repository's, whatever its ".git" says.
  auto names = first_line(git_dir / "commondir");
  if (!names || comparable_path(named_path(git_dir, *names)) != *common) {
    return refuse("its commondir names another shared git folder");
  }
  return CheckedWorktree{dir, git_dir, *common};
}

bool is_git_checkout(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir / ".git", ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory || st.type() == fs::file_type::regular;
}

std::optional<fs::path> worktree_git_dir(const fs::path& dir) {
  fs::path git_dir = dir / ".git";
  std::error_code ec;
  if (fs::symlink_status(git_dir, ec).type() == fs::file_type::regular) {
    // A linked worktree: ".git" holds "gitdir: <its folder in the clone>".
    std::ifstream link(git_dir);
    std::string line;
    if (!std::getline(link, line) || !line.starts_with("gitdir: ")) return std::nullopt;
    fs::path target = util::path_from_utf8(util::trim(std::string_view(line).substr(8)));
    git_dir = target.is_absolute() ? target : dir / target;
  }
  return git_dir;
}

bool is_linked_worktree(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory || ec) return false;
  return fs::symlink_status(dir / ".git", ec).type() == fs::file_type::regular && !ec;
}

fs::path comparable_path(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

}  // namespace korvel::workspace
