/*
 * Marks a started sign-out both in memory and in a small file; either one makes pending() true,
 * and finish() drops them both. Two counters beside them number the sign-outs whose file could not
 * be written and remember the latest one cleared, which is how unrecorded() is answered. The
 * counters share a mutex, while the flag is atomic and read without it.
 */
#include "desktop/src/shell/sign_out_record.h"

#include <mutex>
#include <system_error>

#include "platform/atomic_file.h"

namespace korvel::desktop {

Status SignOutRecord::begin() {
  // Set before the disk is touched, so pending() already holds on the error returns below.
  begun_ = true;
  auto refused = [this] {
    std::lock_guard lock(mutex_);
    ++last_unrecorded_;
  };
  std::error_code ec;
  std::filesystem::create_directories(file_.parent_path(), ec);
  if (ec) {
    refused();
    return Err(Error("creating " + file_.parent_path().string() + ": " + ec.message()));
  }
  if (Status written = platform::write_atomic(file_, "sign-out begun\n"); !written.ok()) {
    refused();
    return Err(with_context(written.error(), "recording the sign-out in " + file_.string()));
  }
  return ok_status();
}

bool SignOutRecord::unrecorded() const {
  std::lock_guard lock(mutex_);
  // After two refused sign-outs, reporting 1 leaves cleared_ at 1 against 2 and this stays true;
  // reporting 2 ends it.
  return cleared_ != last_unrecorded_;
}

std::uint64_t SignOutRecord::last_unrecorded() const {
  std::lock_guard lock(mutex_);
  return last_unrecorded_;
}

void SignOutRecord::cleared_from_disk(std::uint64_t which) {
  std::lock_guard lock(mutex_);
  // A clearing that ends after a later one's must not take the later back.
  if (which <= last_unrecorded_ && which > cleared_) cleared_ = which;
}

bool SignOutRecord::pending() const {
  if (begun_) return true;
  std::error_code ec;
  // A record that cannot be looked at counts as there: clearing once more
  // costs the user a sign-in at most.
  const bool there = std::filesystem::exists(std::filesystem::symlink_status(file_, ec));
  return there || (ec && ec != std::errc::no_such_file_or_directory);
}

Status SignOutRecord::finish() {
  // Should the removal below fail, pending() still finds the file itself.
  begun_ = false;
  std::error_code ec;
  std::filesystem::remove(file_, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    return Err(Error("removing " + file_.string() + ": " + ec.message()));
  return ok_status();
}

Status SignOutRecord::remove_cookie_store(const std::filesystem::path& webview_dir) {
  for (const char* name :
       {"cookies.sqlite", "cookies.sqlite-wal", "cookies.sqlite-shm", "cookies.sqlite-journal"}) {
    std::error_code ec;
    std::filesystem::remove(webview_dir / name, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
      return Err(Error("removing " + (webview_dir / name).string() + ": " + ec.message()));
  }
  return ok_status();
}

}  // namespace korvel::desktop
