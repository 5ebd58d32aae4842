/*
 * Finds the user's base folders from the environment, with the password database behind $HOME, and
 * creates and checks folders through plain POSIX calls. The config, data and cache lookups share
 * one pattern: an absolute environment value wins, otherwise a fixed suffix is joined to
 * home_dir(), whose failure they pass on. create_private_dir builds on create_dir_all, which makes
 * missing folders one at a time through make_one_dir. Nothing is cached, so a changed environment
 * shows in the next call.
 */
#include <errno.h>
#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/dirs.h"
#include "platform/os_error.h"
#include "util/text.h"

namespace korvel::platform {
namespace {

// The value of an environment variable when it is an absolute path.
std::optional<std::filesystem::path> absolute_env(const char* name) {
  const char* value = ::getenv(name);
  // An empty value fails the '/' test on its terminating zero, so "" and "rel/conf" both count as
  // unset.
  if (value == nullptr || value[0] != '/') return std::nullopt;
  return std::filesystem::path(value);
}

Status make_one_dir(const std::filesystem::path& dir, mode_t mode) {
  if (::mkdir(dir.c_str(), mode) == 0) return {};
  // Copied at once, since the stat below may overwrite errno and the caller is to get mkdir's own
  // error.
  int err = errno;
  if (err == EEXIST) {
    struct stat st;
    // A folder (or a symlink to one) is what we wanted; a file in the way is not.
    if (::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  }
  return Err(os_error(err));
}

}  // namespace

Result<std::filesystem::path> home_dir() {
  if (auto home = absolute_env("HOME")) return *home;
  long size_hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size_hint > 0 ? static_cast<size_t>(size_hint) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  int rc;
  // ERANGE means the entry did not fit, so the buffer doubles, 16384 to 32768 and so on. The
  // strings of pw point into buf, which must therefore live until pw_dir is copied into the path.
  while ((rc = ::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found)) == ERANGE) {
    buf.resize(buf.size() * 2);
  }
  // getpwuid_r returns its error code directly; a user without an entry gives 0 with found left
  // null.
  if (rc != 0) return Err(os_error(rc));
  if (found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
    return Err(Error("no home directory for the current user"));
  }
  return std::filesystem::path(found->pw_dir);
}

Result<std::filesystem::path> config_home() {
  if (auto dir = absolute_env("XDG_CONFIG_HOME")) return *dir;
  TRY_ASSIGN(auto home, home_dir());
  return home / ".config";
}

Result<std::filesystem::path> data_home() {
  if (auto dir = absolute_env("XDG_DATA_HOME")) return *dir;
  TRY_ASSIGN(auto home, home_dir());
  return home / ".local" / "share";
}

Result<std::filesystem::path> cache_home() {
  if (auto dir = absolute_env("XDG_CACHE_HOME")) return *dir;
  TRY_ASSIGN(auto home, home_dir());
  return home / ".cache";
}

std::optional<std::filesystem::path> runtime_home() { return absolute_env("XDG_RUNTIME_DIR"); }

std::filesystem::path temp_dir() {
  const char* value = ::getenv("TMPDIR");
  // Unlike the lookups above, this one accepts a relative value.
  if (value != nullptr && value[0] != '\0' && util::is_valid_utf8(value)) {
    return std::filesystem::path(value);
  }
  return "/tmp";
}

Status create_dir_all(const std::filesystem::path& path, Access access) {
  const mode_t mode = access == Access::owner_only ? 0700 : 0755;
  if (path.empty()) return Err(os_error(ENOENT));
  // Find the deepest part of the path that exists, then create downwards.
  std::vector<std::filesystem::path> missing;
  std::filesystem::path cur = path.lexically_normal();
  if (!cur.has_filename()) cur = cur.parent_path();  // "a/b/" → "a/b"
  // With only /h present, "/h/a/b" leaves missing as {"/h/a/b", "/h/a"}. A relative path ends the
  // climb when its parent becomes empty.
  while (!cur.empty()) {
    struct stat st;
    if (::stat(cur.c_str(), &st) == 0) {
      // The errors mkdir itself would give: the target taken by a file, or a
      // file where a parent folder should be.
      if (!S_ISDIR(st.st_mode)) return Err(os_error(missing.empty() ? EEXIST : ENOTDIR));
      break;
    }
    // Only ENOENT lets the climb go on; a path beneath a file stops here with stat's own ENOTDIR.
    if (errno != ENOENT) return Err(last_os_error());
    missing.push_back(cur);
    std::filesystem::path parent = cur.parent_path();
    // The root is its own parent, so climbing further would never end.
    if (parent == cur) break;
    cur = std::move(parent);
  }
  // The deepest folder was stored first, so walking backwards makes parents before children. After
  // a failure the folders already made stay.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    TRY(make_one_dir(*it, mode));
  }
  return {};
}

Status check_own_directory(const std::filesystem::path& path) {
  if (!path.is_absolute()) return Err(Error::format("{} is not an absolute path", path.native()));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return Err(last_os_error().context(fmt::format("{} is not a directory", path.native())));
  }
  if (!S_ISDIR(st.st_mode)) return Err(Error::format("{} is not a directory", path.native()));
  const uid_t own = ::geteuid();
  if (st.st_uid != own) {
    return Err(
        Error::format("folder {} belongs to uid {}, not to uid {}", path.native(), st.st_uid, own));
  }
  return {};
}

Status create_private_dir(const std::filesystem::path& path) {
  TRY(create_dir_all(path, Access::owner_only));
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Err(last_os_error());
  uid_t own = ::geteuid();
  if (st.st_uid != own) {
    return Err(
        Error::format("folder {} belongs to uid {}, not to uid {}", path.native(), st.st_uid, own));
  }
  // Reached only once the owner matches. 0755 & 077 is 055, so that folder is narrowed; 0700 or
  // 0500 gives 0 and is left alone.
  if ((st.st_mode & 077) != 0 && ::chmod(path.c_str(), 0700) != 0) return Err(last_os_error());
  return {};
}

bool may_write_in(const std::filesystem::path& dir) { return ::access(dir.c_str(), W_OK) == 0; }

std::optional<std::filesystem::path> final_path(const std::filesystem::path& path) {
  std::error_code ec;
  // With ec passed, a path that does not exist is reported there instead of thrown.
  std::filesystem::path real = std::filesystem::canonical(path, ec);
  if (ec) return std::nullopt;
  return real;
}

std::optional<std::uint64_t> regular_file_link_count(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_nlink);
}

}  // namespace korvel::platform
