#include "config/path_compare.h"

#include <algorithm>
#include <system_error>

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

// Walks the components of an absolute path whose full form does not exist:
// each name is resolved while the prefix so far exists; from the first missing
// one on, the rest is kept lexically, with ".." undoing a missing name.
fs::path resolve_partially(const fs::path& absolute) {
  fs::path resolved = absolute.root_path();
  std::vector<fs::path> missing;
  std::error_code ec;
  for (const fs::path& part : absolute.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!missing.empty()) {
        missing.pop_back();
      } else {
        resolved = resolved.parent_path();
      }
      continue;
    }
    if (missing.empty()) {
      fs::path candidate = fs::canonical(resolved / part, ec);
      if (!ec) {
        resolved = std::move(candidate);
        continue;
      }
    }
    missing.push_back(part);
  }
  for (const auto& part : missing) resolved /= part;
  return resolved;
}

}  // namespace

fs::path normalize_path(const fs::path& path) {
  if (path.empty()) return path;
  std::error_code ec;
  fs::path absolute = path;
  if (!path.is_absolute()) {
    fs::path cwd = fs::current_path(ec);
    if (ec) return path;
    absolute = cwd / path;
  }
  fs::path canonical = fs::canonical(absolute, ec);
  if (!ec) return canonical;
  return resolve_partially(absolute);
}

std::vector<std::string> path_components(const fs::path& resolved) {
  std::vector<std::string> out;
  for (const fs::path& part : resolved) {
    if (part.empty() || part == ".") continue;
    out.push_back(part.native());
  }
  return out;
}

PathRelation relate_components(const std::vector<std::string>& a,
                               const std::vector<std::string>& b) {
  const std::size_t common = std::min(a.size(), b.size());
  if (!std::equal(a.begin(), a.begin() + common, b.begin())) return PathRelation::Disjoint;
  if (a.size() == b.size()) return PathRelation::Equal;
  return a.size() > b.size() ? PathRelation::FirstInsideSecond : PathRelation::SecondInsideFirst;
}

bool paths_overlap(const fs::path& a, const fs::path& b) {
  return relate_components(path_components(normalize_path(a)),
                           path_components(normalize_path(b))) != PathRelation::Disjoint;
}

}  // namespace korvel::config
