// Resolving configured paths to one comparable form, and comparing them.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace korvel::config {

// The resolved form of a configured path. The longest prefix that exists is
// resolved by the file system (links followed), the missing rest is appended
// with "." and ".." applied, so an existing path and a path that does not exist
// yet under the same symlinked parent come out in the same form. A relative
// path is taken against the current directory. An empty path, or one the
// current directory cannot anchor, is returned as written. Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

enum class PathRelation {
  Disjoint,
  Equal,
  FirstInsideSecond,
  SecondInsideFirst,
};

// A resolved path split into the components that count for comparison: the
// root and the names between separators; repeated and trailing separators and
// "." components drop out.
std::vector<std::string> path_components(const std::filesystem::path& resolved);

// Compares component lists byte by byte. An empty list (the empty path) lies
// inside every other path.
PathRelation relate_components(const std::vector<std::string>& a,
                               const std::vector<std::string>& b);

// True when the resolved forms of `a` and `b` are equal or one lies inside the other.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::config
