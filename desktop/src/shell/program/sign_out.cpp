// The desktop's half of a sign-out that a quit must not undo (see
// sign_out_record.h): the record the page writes first, and the clearing of
// the main view's web data that every quit path and the next start finish.
#include <chrono>
#include <cstdint>
#include <memory>

#include "desktop/src/shell/program/shell.h"

namespace korvel::desktop {
namespace {

struct ClearWait {
  bool done = false;
  bool cleared = false;
};

gboolean on_clear_deadline(gpointer p) {
  *static_cast<bool*>(p) = true;
  return G_SOURCE_REMOVE;
}

// The cookie store's files were removed while the network process had them
// open: it would keep its cookies in the removed files (where no later start
// finds them) or in none. Given the path again, it opens new files there;
// WebKit passes over a path it already has, so the store goes by one that
// names no file first.
void reopen_cookie_store(Shell* shell) {
  if (shell->webview == nullptr || !shell->folders) return;
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
      webkit_web_view_get_website_data_manager(shell->webview));
  webkit_cookie_manager_set_persistent_storage(cookies, ":memory:",
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
  webkit_cookie_manager_set_persistent_storage(
      cookies, (shell->folders->app_data_dir / "webview" / "cookies.sqlite").c_str(),
      WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

}  // namespace

// The web data of a sign-out this run could not record goes now, before the
// page waits on anything: the next start would not know to clear it. The
// cookie store's files go too, whatever WebKit's own clearing manages on a
// disk that refuses writes (the web process keeps what it has open). Once
// both have happened the session is off the disk, and a quit no longer
// needs to remove the store: a sign-in after this one is kept.
void clear_unrecorded_sign_out(Shell* shell) {
  diag("sign-out: it could not be recorded; the web data is cleared at once");
  const std::uint64_t which = shell->sign_out->last_unrecorded();
  Status removed = SignOutRecord::remove_cookie_store(shell->folders->app_data_dir / "webview");
  if (!removed.ok()) diag("sign-out: " + removed.error().full());
  on_main_thread([shell, which, gone = removed.ok()] {
    if (gone) reopen_cookie_store(shell);
    start_clearing_web_data(shell, [shell, which, gone](bool cleared) {
      if (gone && cleared) shell->sign_out->cleared_from_disk(which);
    });
  });
}

void register_sign_out_command(Shell* shell) {
  shell->table.add_inline("desktop_begin_sign_out", [shell](CommandCall) -> CommandResult {
    if (!shell->sign_out) return Err(Error("no folder for the desktop's web data"));
    // {"recorded": false}: the web data is already going, so the page can
    // no longer sign out at the server (its session cookie goes with it).
    Status begun = shell->sign_out->begin();
    if (!begun.ok()) {
      diag("sign-out: " + begun.error().full());
      clear_unrecorded_sign_out(shell);
    }
    return nlohmann::json{{"recorded", begun.ok()}};
  });
}

void start_clearing_web_data(Shell* shell, std::function<void(bool)> done) {
  WebKitWebsiteDataManager* data = shell->webview != nullptr
                                       ? webkit_web_view_get_website_data_manager(shell->webview)
                                       : nullptr;
  if (data == nullptr) {
    if (done) done(false);
    return;
  }
  struct Box {
    std::function<void(bool)> done;
    Shell* shell;
  };
  auto* box = new Box{std::move(done), shell};
  webkit_website_data_manager_clear(
      data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr,
      +[](GObject* manager, GAsyncResult* result, gpointer p) {
        std::unique_ptr<Box> b(static_cast<Box*>(p));
        GError* error = nullptr;
        const bool cleared = webkit_website_data_manager_clear_finish(
            WEBKIT_WEBSITE_DATA_MANAGER(manager), result, &error);
        if (error != nullptr) {
          diag(std::string("sign-out: clearing the web data failed: ") + error->message);
          g_error_free(error);
        }
        // Only WebKit's own word that the data is gone ends a begun sign-out.
        if (cleared && b->shell->sign_out) {
          if (Status s = b->shell->sign_out->finish(); !s.ok())
            diag("sign-out: " + s.error().full());
        }
        if (b->done) b->done(cleared);
      },
      box);
}

bool clear_web_data_and_wait(Shell* shell, std::chrono::milliseconds bound) {
  auto wait = std::make_shared<ClearWait>();
  start_clearing_web_data(shell, [wait](bool cleared) {
    wait->cleared = cleared;
    wait->done = true;
  });
  bool timed_out = false;
  const guint deadline =
      g_timeout_add(static_cast<guint>(bound.count()), on_clear_deadline, &timed_out);
  while (!wait->done && !timed_out) g_main_context_iteration(nullptr, TRUE);
  if (!timed_out) g_source_remove(deadline);
  return wait->cleared;
}

void finish_begun_sign_out(Shell* shell, std::chrono::milliseconds bound) {
  if (!shell->sign_out) return;
  if (shell->sign_out->pending()) {
    diag("sign-out: clearing the web data of a sign-out that had begun");
    if (!clear_web_data_and_wait(shell, bound))
      diag("sign-out: the web data was not cleared in time; the next start clears it first");
  }
  // No record tells the next start of a sign-out the disk refused: its
  // session must not be on disk when this run ends.
  if (shell->sign_out->unrecorded() && shell->folders) {
    if (Status removed =
            SignOutRecord::remove_cookie_store(shell->folders->app_data_dir / "webview");
        !removed.ok())
      diag("sign-out: " + removed.error().full());
  }
}

}  // namespace korvel::desktop
