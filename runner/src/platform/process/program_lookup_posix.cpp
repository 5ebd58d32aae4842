/*
 * Resolves a program name to a file that may be executed, on POSIX systems. A name with a slash is
 * checked once and its failure reported with the system's reason; a bare name walks the folder
 * list in order, and a candidate that fails is passed over without its reason being kept. Both
 * routes rest on the same stat and access check.
 */
#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "platform/os_error.h"
#include "platform/process/program_lookup.h"
#include "util/text.h"

namespace korvel::platform {

namespace {

// 0 when `path` is an executable regular file, otherwise the errno to report.
int check_executable(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return errno;
  // Directories are ruled out before access, which would accept one whose search bit is set.
  if (S_ISDIR(st.st_mode)) return EISDIR;
  if (!S_ISREG(st.st_mode)) return EACCES;
  if (::access(path.c_str(), X_OK) != 0) return errno;
  return 0;
}

}  // namespace

Result<std::string> find_program(std::string_view name, std::optional<std::string_view> path_value,
                                 std::optional<std::string_view>) {
  if (name.empty()) return Err("empty program name");
  if (name.find('\0') != std::string_view::npos) {
    return Err(Error::format("program name {} contains a NUL byte", util::quoted(name)));
  }

  if (name.find('/') != std::string_view::npos) {
    std::string path(name);
    if (path.front() != '/') {
      std::error_code ec;
      auto cwd = std::filesystem::current_path(ec);
      if (ec)
        return Err(
            Error::format("cannot run {}: {}", util::quoted(name), os_error_text(ec.value())));
      path = (cwd / path).lexically_normal().string();
    }
    if (int err = check_executable(path)) {
      return Err(Error::format("cannot run {}: {}", util::quoted(path), os_error_text(err)));
    }
    return path;
  }

  std::string_view dirs = path_value ? *path_value : std::string_view("/bin:/usr/bin");
  while (true) {
    size_t colon = dirs.find(':');
    // With no colon left, colon is npos and substr takes the whole rest, so "/a::/b" yields "/a",
    // "" and "/b".
    std::string_view dir = dirs.substr(0, colon);
    if (!dir.empty()) {
      std::string candidate(dir);
      if (candidate.back() != '/') candidate += '/';
      candidate += name;
      if (check_executable(candidate) == 0) return candidate;
    }
    if (colon == std::string_view::npos) break;
    dirs.remove_prefix(colon + 1);
  }
  return Err(Error::format("program {} not found on PATH", util::quoted(name)));
}

}  // namespace korvel::platform
