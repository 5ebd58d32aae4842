// A sign-out that has begun and whose clearing of the main window's web data
// has not yet been seen to finish. It is written the moment the user asks to
// sign out, before any wait on the managed daemons or the cloud (which can
// take seconds with a hung server): a quit, a logoff or a crash in that time
// must not leave the session usable, so while the record is there every quit
// path clears the web data first, and the next start clears it before the
// first page loads.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <mutex>

#include "util/result.h"

namespace korvel::desktop {

class SignOutRecord {
 public:
  // `webview_dir`: the folder of the main view's own data (its cookie store).
  explicit SignOutRecord(const std::filesystem::path& webview_dir)
      : file_(webview_dir / "sign-out-begun") {}

  // Held in memory first, then written and flushed to disk before it
  // returns: a record the disk refuses (full, read-only) still holds for
  // every quit path of this run. The caller clears the web data at once when
  // it fails, since the next start cannot learn of it.
  Status begin();
  // Begun in this run and not yet finished, or found on disk.
  bool pending() const;
  // Once the web data is gone; a record that is already gone is no error.
  Status finish();
  // A sign-out of this run could not be recorded on disk, and its session
  // may still be there: the cookie store's files cannot be trusted to have
  // lost it (the disk that refused the record may refuse the store's own
  // deletes too), so a quit removes them. It holds until the shell has made
  // sure of the contrary (see cleared_from_disk): a sign-in after that is the
  // user's own and outlives a quit.
  bool unrecorded() const;
  // The latest sign-out of this run whose record the disk refused, numbered
  // from 1 (0: none); what the shell's clearing of it reports back with.
  std::uint64_t last_unrecorded() const;
  // Nothing of the unrecorded sign-out `which` is left on disk: the cookie
  // store's files were removed, and WebKit's clearing of the web data, begun
  // after that, finished. unrecorded() then no longer holds, unless a later
  // sign-out was not recorded either.
  void cleared_from_disk(std::uint64_t which);

  // The cookie store's files in `webview_dir`, removed while no web context
  // has them open: what keeps the session, gone even when WebKit's own
  // clearing does not finish.
  static Status remove_cookie_store(const std::filesystem::path& webview_dir);

 private:
  std::filesystem::path file_;
  std::atomic<bool> begun_{false};
  mutable std::mutex mutex_;
  std::uint64_t last_unrecorded_ = 0;  // under mutex_
  std::uint64_t cleared_ = 0;          // under mutex_: the latest one cleared from disk
};

}  // namespace korvel::desktop
