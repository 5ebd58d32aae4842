#include "config/path_compare.h"
#include "util/path_text.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// The tidy form of a path that could not be anchored: components joined by
// single separators, "." dropped, ".." applied lexically, no trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  std::string text = util::path_to_utf8(out);
  while (text.size() > 1 && text.back() == '/') text.pop_back();
  if (text == ".") text.clear();
  return util::path_from_utf8(text);
}

// What `candidate` (whose parent is resolved) stands for: itself, its link
// target resolved, or empty when it does not exist (a dangling link included).
std::string look_up(const std::string& candidate) {
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(util::path_from_utf8(candidate), ec);
  if (ec || !fs::exists(st)) return {};
  if (st.type() != fs::file_type::symlink) return candidate;
  fs::path real = fs::canonical(util::path_from_utf8(candidate), ec);
  return ec ? std::string() : util::path_to_utf8(real);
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

  // Walk the components: while the prefix so far exists it is kept resolved
  // (no links, no ".."), so ".." is its parent; from the first missing name on
  // the rest is kept as written, a ".." undoing a missing name.
  const std::string text = util::path_to_utf8(absolute);
  std::string resolved = "/";
  std::vector<std::string_view> missing;
  std::string candidate;
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t end = std::min(text.find('/', pos), text.size());
    const std::string_view name(text.data() + pos, end - pos);
    pos = end + 1;
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else if (resolved.size() > 1) {
        resolved.erase(std::max<std::size_t>(resolved.rfind('/'), 1));
      }
      continue;
    }
    if (!missing.empty()) {
      missing.push_back(name);
      continue;
    }
    candidate = resolved;
    if (candidate.size() > 1) candidate += '/';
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
    if (resolved.size() > 1) resolved += '/';
    resolved += name;
  }
  return util::path_from_utf8(resolved);
}

fs::path normalize_path(const fs::path& path) {
  PathResolver resolver;
  return resolver.resolve(path);
}

PathRelation relate_resolved(const fs::path& a, const fs::path& b) {
  const std::string x = util::path_to_utf8(a);
  const std::string y = util::path_to_utf8(b);
  if (x == y) return PathRelation::Equal;
  // `inner` lies inside `outer` when it continues it after a separator.
  auto inside = [](const std::string& inner, const std::string& outer) {
    if (outer.empty()) return true;
    if (inner.size() <= outer.size() || inner.compare(0, outer.size(), outer) != 0) return false;
    return outer.back() == '/' || inner[outer.size()] == '/';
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
