// A sign-out that has begun and whose clearing of the main window's web data
// has not yet been seen to finish. It is written the moment the user asks to
// sign out, before any wait on the managed daemons or the cloud (which can
// take seconds with a hung server): a quit, a logoff or a crash in that time
// must not leave the session usable, so while the record is there every quit
// path clears the web data first, and the next start clears it before the
// first page loads.
#pragma once

#include <filesystem>

#include "util/result.h"

namespace korvel::desktop {

class SignOutRecord {
 public:
  // `webview_dir`: the folder of the main view's own data (its cookie store).
  explicit SignOutRecord(const std::filesystem::path& webview_dir)
      : file_(webview_dir / "sign-out-begun") {}

  // Written and flushed to disk before it returns.
  Status begin() const;
  bool pending() const;
  // Once the web data is gone; a record that is already gone is no error.
  Status finish() const;

  // The cookie store's files in `webview_dir`, removed while no web context
  // has them open: what keeps the session, gone even when WebKit's own
  // clearing does not finish.
  static Status remove_cookie_store(const std::filesystem::path& webview_dir);

 private:
  std::filesystem::path file_;
};

}  // namespace korvel::desktop
