#include "config/path_compare.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/file_names.h"
#include "platform/path_syntax.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// The separators the system takes, and the one the resolved form writes.
bool is_sep(char c) { return platform::is_path_separator(c); }
const char kSep = platform::preferred_path_separator();

// The text of an absolute path in the form the walk compares: the system's
// plain form (native separators; on Windows no long-path prefix and the drive
// letter in upper case).
std::string plain_text(const fs::path& path) {
  return platform::plain_path_text(util::path_to_utf8(path));
}

// The tidy form of a path that could not be anchored: components joined by
// single separators, "." dropped, ".." applied lexically, no trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  std::string text = util::path_to_utf8(out);
  while (text.size() > 1 && is_sep(text.back()) && text.size() > platform::path_root_length(text)) {
    text.pop_back();
  }
  if (text == ".") text.clear();
  return util::path_from_utf8(text);
}

// What `candidate` (whose parent is resolved) stands for: itself, its link
// target resolved, or empty when it does not exist (a dangling link included).
std::string look_up(const std::string& candidate) {
  std::optional<fs::path> real = platform::resolve_existing_name(util::path_from_utf8(candidate));
  return real ? plain_text(*real) : std::string();
}

// The text two resolved paths are compared in: folded as the system's file
// names compare (upper case on Windows, whose file systems ignore letter case).
std::string comparable(const fs::path& path) {
  return platform::comparable_path_text(plain_text(path));
}

}  // namespace

fs::path PathResolver::resolve(const fs::path& path) {
  if (path.empty()) return path;
  fs::path absolute = path;
  if (!path.is_absolute()) {
    if (!cwd_known_) {
      std::error_code ec;
      cwd_ = fs::current_path(ec);
      if (ec) cwd_.clear();
      cwd_known_ = true;
    }
    if (cwd_.empty()) return tidy(path);
    absolute = cwd_ / path;
  }

  // Walk the components below the root: while the prefix so far exists it is
  // kept resolved (no links, no ".."), so ".." is its parent; from the first
  // missing name on the rest is kept as written, a ".." undoing a missing name.
  const std::string text = plain_text(absolute);
  const std::size_t root = platform::path_root_length(text);
  if (root == 0) return tidy(path);  // e.g. "C:x", relative to a drive's own folder
  std::string resolved = text.substr(0, root);
  if (!is_sep(resolved.back())) resolved += kSep;
  std::vector<std::string_view> missing;
  std::string candidate;
  std::size_t pos = root;
  while (pos < text.size()) {
    std::size_t end = pos;
    while (end < text.size() && !is_sep(text[end])) ++end;
    const std::string_view name(text.data() + pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        const std::size_t own_root = std::max<std::size_t>(platform::path_root_length(resolved), 1);
        if (resolved.size() > own_root) {
          resolved.erase(std::max(resolved.rfind(kSep), own_root));
        }
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(name);
      continue;
    }
    candidate = resolved;
    if (!is_sep(candidate.back())) candidate += kSep;
    candidate += name;
    auto found = known_.find(candidate);
    if (found == known_.end()) found = known_.emplace(candidate, look_up(candidate)).first;
    if (found->second.empty()) {
      missing.push_back(name);
    } else {
      resolved = found->second;
    }
  }
  for (const auto& name : missing) {
    if (!is_sep(resolved.back())) resolved += kSep;
    resolved += name;
  }
  return util::path_from_utf8(resolved);
}

fs::path normalize_path(const fs::path& path) {
  PathResolver resolver;
  return resolver.resolve(path);
}

PathRelation relate_resolved(const fs::path& a, const fs::path& b) {
  const std::string x = comparable(a);
  const std::string y = comparable(b);
  if (x == y) return PathRelation::Equal;
  // `inner` lies inside `outer` when it continues it after a separator.
  auto inside = [](const std::string& inner, const std::string& outer) {
    if (outer.empty()) return true;
    if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return is_sep(outer.back()) || is_sep(inner[outer.size()]);
  };
  if (inside(x, y)) return PathRelation::FirstInsideSecond;
  if (inside(y, x)) return PathRelation::SecondInsideFirst;
  return PathRelation::Disjoint;
}

bool paths_overlap(const fs::path& a, const fs::path& b) {
  PathResolver resolver;
  return relate_resolved(resolver.resolve(a), resolver.resolve(b)) != PathRelation::Disjoint;
}

}  // namespace korvel::config
