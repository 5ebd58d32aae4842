// Resolving configured paths to one comparable form, and comparing them.
#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>

namespace korvel::config {

// The resolved form of a configured path. The longest prefix that exists is
// resolved by the file system (links followed), the missing rest is appended
// with "." and ".." applied, so an existing path and a path that does not exist
// yet under the same symlinked parent come out in the same form. A relative
// path is taken against the current directory. The result has no "." or empty
// components and no trailing separator. An empty path, or a relative one when
// the current directory cannot be had, is returned as written (lexically
// tidied). Never fails.
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Resolves many paths against a file system that is assumed not to change
// meanwhile: every folder prefix is asked about once, however many paths share it.
class PathResolver {
 public:
  std::filesystem::path resolve(const std::filesystem::path& path);

 private:
  // A prefix in the form resolution reached it → its resolved form, or empty
  // when it does not exist.
  std::unordered_map<std::string, std::string> known_;
  std::filesystem::path cwd_;
  bool cwd_known_ = false;
};

enum class PathRelation {
  Disjoint,
  Equal,
  FirstInsideSecond,
  SecondInsideFirst,
};

// Compares two resolved paths component by component (byte for byte). The
// empty path lies inside every other path.
PathRelation relate_resolved(const std::filesystem::path& a, const std::filesystem::path& b);

// True when the resolved forms of `a` and `b` are equal or one lies inside the other.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace korvel::config
