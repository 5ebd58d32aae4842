#include <cstdio>

#include "desktop/src/shell/program/shell.h"

namespace korvel::desktop {
void diag(const std::string& line) { std::fprintf(stderr, "%s\n", line.c_str()); }

// A one-shot GLib source's callback and destroy notify for a boxed function.
gboolean run_boxed_once(gpointer p) {
  (*static_cast<std::function<void()>*>(p))();
  return G_SOURCE_REMOVE;
}
void delete_boxed(gpointer p) { delete static_cast<std::function<void()>*>(p); }

// Runs `f` on the GTK main loop's thread.
void on_main_thread(std::function<void()> f) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_boxed_once,
                             new std::function<void()>(std::move(f)), delete_boxed);
}

// Runs `f` on the main loop's thread from an idle source, never from inside the
// caller's own stack (on_main_thread calls at once when already there).
void later_on_main_thread(std::function<void()> f) {
  g_idle_add_full(G_PRIORITY_DEFAULT_IDLE, run_boxed_once, new std::function<void()>(std::move(f)),
                  delete_boxed);
}

// ---- window lookup and visibility ----

WebKitWebView* find_main_window(Shell* shell) {
  return shell->window != nullptr ? shell->webview : nullptr;
}

void show_main_window(Shell* shell) {
  if (find_main_window(shell) == nullptr) {
    diag("window: main window not found");
    return;
  }
  GtkWindow* w = GTK_WINDOW(shell->window);
  gtk_widget_show_all(shell->window);
  gtk_window_deiconify(w);
  gtk_window_present(w);
}

gboolean on_main_window_delete(GtkWidget* widget, GdkEvent*, gpointer) {
  // Closing only hides: the tray brings the window back, and quits.
  gtk_widget_hide(widget);
  return TRUE;
}

}  // namespace korvel::desktop
