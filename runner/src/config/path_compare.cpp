#include "config/path_compare.h"

#include <algorithm>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/case_map.h"
#include "platform/dirs.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

#ifdef _WIN32
// Windows takes both separators; the resolved form writes the native one.
constexpr char kSep = '\\';
bool is_sep(char c) { return c == '\\' || c == '/'; }
#else
constexpr char kSep = '/';
bool is_sep(char c) { return c == '/'; }
#endif

// How many leading bytes of the absolute text `text` (separators already
// native) are its root, the root's trailing separator included: "/" on Linux;
// on Windows "C:\" or "\\server\share\". Zero when it has none we know.
std::size_t root_length(std::string_view text) {
#ifdef _WIN32
  if (text.size() >= 3 && text[1] == ':' && text[2] == kSep) return 3;
  if (text.size() >= 2 && text[0] == kSep && text[1] == kSep) {
    const std::size_t server_end = text.find(kSep, 2);
    if (server_end == std::string_view::npos || server_end == 2) return 0;
    const std::size_t share_end = text.find(kSep, server_end + 1);
    if (share_end == server_end + 1) return 0;
    if (share_end == std::string_view::npos) return text.size();
    return share_end + 1;
  }
  return 0;
#else
  return !text.empty() && text[0] == '/' ? 1 : 0;
#endif
}

// The text of an absolute path in the form the walk compares: native
// separators, and on Windows without the "\\?\" prefix of the long-path form
// and with the drive letter in upper case (the file system ignores its case).
std::string plain_text(const fs::path& path) {
  std::string text = util::path_to_utf8(path);
#ifdef _WIN32
  std::replace(text.begin(), text.end(), '/', kSep);
  if (text.starts_with("\\\\?\\UNC\\")) {
    text.erase(2, 6);
  } else if (text.starts_with("\\\\?\\") || text.starts_with("\\\\.\\")) {
    text.erase(0, 4);
  }
  if (text.size() >= 2 && text[1] == ':' && text[0] >= 'a' && text[0] <= 'z') {
    text[0] = static_cast<char>(text[0] - 'a' + 'A');
  }
#endif
  return text;
}

// The tidy form of a path that could not be anchored: components joined by
// single separators, "." dropped, ".." applied lexically, no trailing separator.
fs::path tidy(const fs::path& path) {
  fs::path out = path.lexically_normal();
  std::string text = util::path_to_utf8(out);
  while (text.size() > 1 && is_sep(text.back()) && text.size() > root_length(text)) {
    text.pop_back();
  }
  if (text == ".") text.clear();
  return util::path_from_utf8(text);
}

// What `candidate` (whose parent is resolved) stands for: itself, its link
// target resolved, or empty when it does not exist (a dangling link included).
std::string look_up(const std::string& candidate) {
#ifdef _WIN32
  // The name the system itself gives the open file: links followed, letter
  // case as stored.
  std::optional<fs::path> real = platform::final_path(util::path_from_utf8(candidate));
  return real ? plain_text(*real) : std::string();
#else
  std::error_code ec;
  const fs::file_status st = fs::symlink_status(util::path_from_utf8(candidate), ec);
  if (ec || !fs::exists(st)) return {};
  if (st.type() != fs::file_type::symlink) return candidate;
  fs::path real = fs::canonical(util::path_from_utf8(candidate), ec);
  return ec ? std::string() : util::path_to_utf8(real);
#endif
}

// The text two resolved paths are compared in: as it is on Linux; upper case
// on Windows, whose file systems ignore letter case.
std::string comparable(const fs::path& path) {
  std::string text = plain_text(path);
#ifdef _WIN32
  std::string folded;
  folded.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const util::DecodedChar c = util::decode_utf8_at(text, pos);
    if (c.length == 0) break;
    util::append_utf8(folded, platform::to_upper_case(c.code_point));
    pos += c.length;
  }
  return folded;
#else
  return text;
#endif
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
  const std::size_t root = root_length(text);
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
        const std::size_t own_root = std::max<std::size_t>(root_length(resolved), 1);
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
