#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>

#include "platform/atomic_file.h"
#include "platform/os_error.h"

namespace korvel::platform {
namespace {

constexpr std::string_view kTempSuffix = ".tmp";

Status write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Err(last_os_error());
    }
    if (n == 0) return Err(Error("failed to write whole buffer"));
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// Some file systems cannot flush a directory; they say so with EINVAL (or
// ENOTSUP). The rename has happened by then, so that is not a failure.
Status sync_dir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL && err != ENOTSUP) return Err(os_error(err));
  return {};
}

// Writes, flushes and closes the temporary file; the caller removes it on error.
Status fill_temp(int fd, std::string_view bytes, mode_t mode,
                 std::optional<std::chrono::system_clock::time_point> modified) {
  // fchmod rather than relying on the creation mode: mkostemps always creates
  // 0600, and an explicit mode must not depend on the umask either.
  if (::fchmod(fd, mode) != 0) return Err(last_os_error());
  TRY(write_all(fd, bytes));
  if (modified) {
    const auto ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(modified->time_since_epoch()).count();
    struct timespec times[2];
    times[0].tv_sec = 0;
    times[0].tv_nsec = UTIME_OMIT;  // access time as it is
    times[1].tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    times[1].tv_nsec = static_cast<long>(ns % 1'000'000'000);
    if (::futimens(fd, times) != 0) return Err(last_os_error());
  }
  if (::fsync(fd) != 0) return Err(last_os_error());
  return {};
}

constexpr std::string_view kTempMarker = ".korvel-";
constexpr std::size_t kUniqueChars = 6;  // mkostemps' "XXXXXX"

// True for "<base>.<6 characters>.tmp", the name older builds gave the
// temporary file of `base`.
bool is_legacy_temp_of(std::string_view name, std::string_view base) {
  if (name.size() != base.size() + 1 + kUniqueChars + kTempSuffix.size()) return false;
  if (name.substr(0, base.size()) != base || name[base.size()] != '.') return false;
  return name.substr(name.size() - kTempSuffix.size()) == kTempSuffix;
}

// True for "<any name>.korvel-<6 characters>.tmp", the temporary file
// write_atomic makes for any target: the marker keeps other programs' files
// with a similar name out of the reaping.
bool is_marked_temp(std::string_view name) {
  const std::size_t tail = kTempMarker.size() + kUniqueChars + kTempSuffix.size();
  if (name.size() <= tail) return false;
  if (name.substr(name.size() - kTempSuffix.size()) != kTempSuffix) return false;
  return name.substr(name.size() - tail, kTempMarker.size()) == kTempMarker;
}

// A writer that died between creating its temporary file and the rename left
// the whole new contents behind, a live token among them for the credentials
// files. Remove the leftovers in the folder being written, whichever target
// they were for: our own regular files with write_atomic's names, old enough
// that no live writer can still be filling them (a write takes milliseconds).
void reap_stale_temps(const std::filesystem::path& dir, std::string_view base) {
  constexpr std::time_t kStaleAfterSeconds = 60;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  const std::time_t now = std::time(nullptr);
  while (struct dirent* entry = ::readdir(d)) {
    std::string_view name = entry->d_name;
    if (!is_marked_temp(name) && !is_legacy_temp_of(name, base)) continue;
    struct stat st;
    if (::fstatat(::dirfd(d), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) continue;
    if (now - st.st_mtime < kStaleAfterSeconds) continue;
    ::unlinkat(::dirfd(d), entry->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace

Status write_atomic(const std::filesystem::path& target, std::string_view bytes, Access access) {
  AtomicWrite how;
  how.access = access;
  return write_atomic(target, bytes, how);
}

Status replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Err(last_os_error());
  std::filesystem::path dir = to.parent_path();
  // As after write_atomic's rename: the move counts as made.
  Status flushed = sync_dir(dir.empty() ? "." : dir);
  (void)flushed;
  return {};
}

void discard_replacement(const std::filesystem::path& from, const std::filesystem::path& to) {
  struct stat st;
  if (::lstat(to.c_str(), &st) != 0 && errno == ENOENT) return;
  ::unlink(from.c_str());
}

Status write_atomic(const std::filesystem::path& target, std::string_view bytes,
                    const AtomicWrite& how) {
  const Access access = how.access;
  const mode_t mode = how.mode                        ? static_cast<mode_t>(*how.mode & 07777)
                      : access == Access::owner_only  ? 0600
                      : access == Access::others_read ? 0644
                                                      : 0755;
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  if (!target.has_filename()) return Err(os_error(EISDIR));

  reap_stale_temps(dir, target.filename().native());

  // "<name>.korvel-XXXXXX.tmp": unique per writer, so two writers of one target
  // never share (and truncate) each other's temporary file.
  std::string tmpl = (dir / target.filename()).string();
  tmpl += kTempMarker;
  tmpl += "XXXXXX";
  tmpl += kTempSuffix;
  int fd = ::mkostemps(tmpl.data(), static_cast<int>(kTempSuffix.size()), O_CLOEXEC);
  if (fd < 0) return Err(last_os_error());

  Status filled = fill_temp(fd, bytes, mode, how.modified);
  // close can report a deferred write error (NFS); treat it like a failed write.
  int close_rc = ::close(fd);
  int close_err = errno;
  if (filled.ok() && close_rc != 0) filled = Err(os_error(close_err));
  if (filled.ok() && ::rename(tmpl.c_str(), target.c_str()) != 0) filled = Err(last_os_error());
  if (!filled.ok()) {
    ::unlink(tmpl.c_str());
    return filled;
  }
  // The new contents are in place and every reader sees them: a folder that
  // cannot be flushed only makes the rename less sure to outlive a crash.
  // Reporting that as a failed write would have the caller act on contents
  // that are not what the file holds (a rotated token thrown away, say).
  Status flushed = sync_dir(dir);
  (void)flushed;
  return {};
}

}  // namespace korvel::platform
