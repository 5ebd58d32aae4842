#include "run/git_folder.h"

#include <fstream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include "platform/dirs.h"
#include "platform/file_names.h"
#include "platform/path_syntax.h"
#include "platform/system_shell.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

// Component-wise prefix test of two canonical paths.
bool starts_with_path(const fs::path& path, const fs::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// An existing path in the one form two spellings of it share: links
// resolved; on Windows the system's final path (the letter case as stored,
// long names for short aliases, trailing dots gone), as the workspace root is
// compared in the same form. None when nothing is there.
std::optional<fs::path> canonical_form(const fs::path& path) { return platform::final_path(path); }

}  // namespace

std::optional<fs::path> write_target(const fs::path& path) {
  if (std::optional<fs::path> canon = canonical_form(path)) return canon;
  fs::path ancestor = path;
  for (;;) {
    std::error_code sec;
    fs::file_status st = fs::symlink_status(ancestor, sec);
    if (!ancestor.empty() && fs::status_known(st) && st.type() != fs::file_type::not_found) break;
    fs::path parent = ancestor.parent_path();
    if (ancestor.empty() || parent == ancestor) return std::nullopt;
    ancestor = std::move(parent);
  }
  std::optional<fs::path> canon_ancestor = canonical_form(ancestor);
  if (!canon_ancestor) return std::nullopt;
  fs::path out = std::move(*canon_ancestor);
  auto a = ancestor.begin();
  auto p = path.begin();
  for (; a != ancestor.end() && p != path.end(); ++a, ++p) {
  }
  for (; p != path.end(); ++p) {
    if (*p == "..") return std::nullopt;
    if (p->empty() || *p == ".") continue;
    out /= *p;
  }
  return out;
}

namespace {

bool has_git_component(const fs::path& path) {
  for (const fs::path& part : path) {
    if (names_dot_git(util::path_to_utf8(part))) return true;
  }
  return false;
}

// A linked worktree's ".git" is a file "gitdir: <folder>"; the folder is
// relative to the file's own folder when it is not absolute.
std::optional<fs::path> pointed_git_dir(const fs::path& dot_git) {
  std::ifstream in(dot_git);
  std::string line;
  if (!in || !std::getline(in, line)) return std::nullopt;
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  fs::path target = util::path_from_utf8(util::trim(std::string_view(line).substr(kPrefix.size())));
  return target.is_absolute() ? target : dot_git.parent_path() / target;
}

// The git folders of the checkout that holds `canon_root`: its own git folder
// and the common one of its repository (the same folder unless the checkout
// is a linked worktree), canonical. Read from the files git keeps there, so
// the policy needs no git process; empty outside a repository.
std::vector<fs::path> git_folders_of(const fs::path& canon_root) {
  std::vector<fs::path> out;
  for (fs::path dir = canon_root;; dir = dir.parent_path()) {
    const fs::path dot_git = dir / ".git";
    std::error_code ec;
    fs::file_status st = fs::status(dot_git, ec);
    std::optional<fs::path> git_dir;
    if (st.type() == fs::file_type::directory) git_dir = dot_git;
    if (st.type() == fs::file_type::regular) git_dir = pointed_git_dir(dot_git);
    if (git_dir) {
      std::optional<fs::path> canon_own = canonical_form(*git_dir);
      if (!canon_own) return out;
      const fs::path own = *canon_own;
      out.push_back(own);
      std::ifstream common_file(own / "commondir");
      std::string common;
      if (common_file && std::getline(common_file, common) && !util::trim(common).empty()) {
        fs::path c = util::path_from_utf8(util::trim(common));
        if (auto canon_common = canonical_form(c.is_absolute() ? c : own / c)) {
          out.push_back(std::move(*canon_common));
        }
      }
      return out;
    }
    if (st.type() != fs::file_type::not_found || dir == dir.parent_path()) return out;
  }
}

// The first line of a small file git keeps ("commondir"), trimmed; none
// when it is no regular file, cannot be read or is empty. An agent can plant
// the file: a pipe would block the read, and a huge file is read no further
// than a path's length.
std::optional<std::string> first_line(const fs::path& file) {
  std::error_code ec;
  if (!fs::is_regular_file(file, ec)) return std::nullopt;
  std::ifstream in(file, std::ios::binary);
  std::string head(4096, '\0');
  if (!in) return std::nullopt;
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  head.resize(static_cast<std::size_t>(in.gcount()));
  const std::string_view line = util::trim(std::string_view(head).substr(0, head.find('\n')));
  if (line.empty()) return std::nullopt;
  return std::string(line);
}

// Whether `written` (a canonical path, or none) is the file `dir/part`, or
// for a folder part lies below `dir/part`: the write may be the one that
// completes a layout.
bool writes_into(const fs::path& dir, std::string_view part, bool folder, const fs::path* written) {
  if (written == nullptr) return false;
  const fs::path at = dir / part;
  return folder ? starts_with_path(*written, at) && *written != at : *written == at;
}

// "objects" and "refs" folders in `common`, as they are or once `written`
// is written.
bool holds_objects_and_refs(const fs::path& common, const fs::path* written) {
  std::error_code ec;
  return (fs::is_directory(common / "objects", ec) ||
          writes_into(common, "objects", true, written)) &&
         (fs::is_directory(common / "refs", ec) || writes_into(common, "refs", true, written));
}

// A folder git takes for a git folder when it looks for its repository from
// inside it, by git's own rule: a "HEAD" file (or link) in it, and "objects"
// and "refs" in its common folder, which is the folder itself unless a
// "commondir" file in it names another (relative to it unless absolute), so
// that a git folder may be split in two. With `written` (a canonical path
// below `dir`), as the folder is once that file is written: the write may be
// the one that completes the layout; a "commondir" being written beside a
// HEAD counts whatever it will say.
bool laid_out_as_git_folder(const fs::path& dir, const fs::path* written = nullptr) {
  std::error_code ec;
  const fs::file_type head = fs::symlink_status(dir / "HEAD", ec).type();
  if (head != fs::file_type::regular && head != fs::file_type::symlink &&
      !writes_into(dir, "HEAD", false, written)) {
    return false;
  }
  if (writes_into(dir, "commondir", false, written)) return true;
  fs::path common = dir;
  if (std::optional<std::string> named = first_line(dir / "commondir")) {
    const fs::path c = util::path_from_utf8(*named);
    // The system resolves ".." as it walks; a final path on Windows (the
    // "\\?\" form) takes it literally, so it is also taken back here, one
    // component at a time (`dir` is canonical: no link in it to climb out of).
    fs::path joined = c.is_absolute() ? c : dir / c;
    std::optional<fs::path> canon = canonical_form(joined);
    if (!canon && !c.is_absolute()) {
      fs::path walked = dir;
      for (const fs::path& part : c) {
        if (part == "..") {
          walked = walked.parent_path();
        } else if (!part.empty() && part != ".") {
          walked /= part;
        }
      }
      joined = walked;
      canon = canonical_form(walked);
    }
    common = canon.value_or(joined);
  }
  return holds_objects_and_refs(common, written);
}

// For a write: a folder shaped as a repository's common folder ("objects"
// and "refs") is one that any folder's "commondir" may name, here or later,
// so what is written into it (its "config" above all) is asked too.
bool laid_out_as_common_folder(const fs::path& dir, const fs::path* written) {
  return holds_objects_and_refs(dir, written);
}

}  // namespace

// Whether one file name names the folder ".git": any spelling the system
// takes for that name (on Windows many). A write through any of them lands in
// the repository's own folder, so each is taken for ".git" (an alias of some
// other folder is only asked about, never approved by this).
bool names_dot_git(std::string_view name) { return platform::file_name_is_dot_git(name); }

// A word that names a path through a ".git" folder ("x/.git/hooks",
// "--file=.git/config").
bool names_git_folder(std::string_view word) {
  const std::size_t eq = word.starts_with('-') ? word.find('=') : std::string_view::npos;
  if (eq != std::string_view::npos) word = word.substr(eq + 1);
  while (!word.empty()) {
    const std::size_t slash = word.find_first_of(platform::path_separators());
    std::string_view name = word.substr(0, slash);
    if (platform::shell_keeps_backslashes()) {
      // Looked at as written (see the approval policy), quotes around a path
      // stay on its first and last names.
      while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
      while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    }
    if (names_dot_git(name)) return true;
    if (slash == std::string_view::npos) break;
    word.remove_prefix(slash + 1);
  }
  return false;
}

bool path_inside_workspace(const fs::path& root, const fs::path& path) {
  std::optional<fs::path> canon_root = canonical_form(root);
  if (!canon_root) return false;
  std::optional<fs::path> target = write_target(path);
  return target && starts_with_path(*target, *canon_root);
}

bool path_in_git_folder(const fs::path& root, const fs::path& path) {
  if (has_git_component(path)) return true;
  std::optional<fs::path> target = write_target(path);
  // A write whose target cannot be told is not approved by this test either:
  // the containment test refuses it.
  if (!target) return false;
  if (has_git_component(*target)) return true;
  std::optional<fs::path> canon_root = canonical_form(root);
  if (!canon_root) return false;
  for (const fs::path& git_dir : git_folders_of(*canon_root)) {
    if (starts_with_path(*target, git_dir)) return true;
  }
  if (!starts_with_path(*target, *canon_root)) return false;
  for (fs::path d = target->parent_path(); d != *canon_root && starts_with_path(d, *canon_root);
       d = d.parent_path()) {
    if (laid_out_as_git_folder(d, &*target) || laid_out_as_common_folder(d, &*target)) return true;
    if (d == d.parent_path()) break;
  }
  return false;
}

bool inside_own_work_tree(const fs::path& root, const fs::path& dir) {
  std::optional<fs::path> canon_root = canonical_form(root);
  if (!canon_root) return false;
  std::optional<fs::path> canon_dir = canonical_form(dir.is_absolute() ? dir : root / dir);
  if (!canon_dir || !starts_with_path(*canon_dir, *canon_root)) return false;
  // git looks for its repository from its folder upwards and takes the first
  // it finds: that must be the checkout itself.
  for (fs::path d = *canon_dir; d != *canon_root; d = d.parent_path()) {
    std::error_code ec;
    if (fs::symlink_status(d / ".git", ec).type() != fs::file_type::not_found && !ec) return false;
    if (laid_out_as_git_folder(d)) return false;
    if (d == d.parent_path()) return false;
  }
  return true;
}

}  // namespace korvel::run
