#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/shell/program/shell.h"
#include "desktop/src/shell/zoom.h"

namespace korvel::desktop {
// ---- zoom ----

void on_zoom_menu(Shell* shell, std::string_view id) {
  WebKitWebView* view = find_main_window(shell);
  if (view == nullptr) return;
  std::lock_guard lock(shell->zoom.mutex);
  std::optional<double> next = next_zoom(id, shell->zoom.factor);
  if (!next) return;
  shell->zoom.factor = *next;
  webkit_web_view_set_zoom_level(view, *next);
#if KORVEL_DESKTOP_PROBE
  if (!shell->probe_dir.empty()) {
    std::ofstream(std::filesystem::path(shell->probe_dir) / "zoom.log", std::ios::app)
        << fmt::format("{}\n", *next);
  }
#endif
}

// ---- menus ----

GtkWidget* zoom_item(Shell* shell, GtkAccelGroup* accel, const char* id, const char* label,
                     guint key, GdkModifierType mods) {
  GtkWidget* item = gtk_menu_item_new_with_label(label);
  gtk_widget_add_accelerator(item, "activate", accel, key, mods, GTK_ACCEL_VISIBLE);
  g_object_set_data_full(G_OBJECT(item), "korvel-id", g_strdup(id), g_free);
  g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                     on_zoom_menu(
                         static_cast<Shell*>(data),
                         static_cast<const char*>(g_object_get_data(G_OBJECT(it), "korvel-id")));
                   }),
                   shell);
  return item;
}

// The window's own way out: on a desktop without a StatusNotifier host there
// is no tray menu, and closing the window only hides it.
GtkWidget* app_menu(Shell* shell, GtkAccelGroup* accel) {
  GtkWidget* top = gtk_menu_item_new_with_label("Korvel");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  // Back to the front end's start page, from wherever the window was taken
  // (a server's answer the front end never got to show, a failed load).
  GtkWidget* home = gtk_menu_item_new_with_label("Home");
  gtk_widget_add_accelerator(home, "activate", accel, GDK_KEY_Home, GDK_MOD1_MASK,
                             GTK_ACCEL_VISIBLE);
  g_signal_connect(home, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     auto* shell = static_cast<Shell*>(data);
                     navigate(find_main_window(shell), shell->app_origin_text() + "/index.html",
                              "window: home failed: ");
                   }),
                   shell);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), home);
  GtkWidget* quit = gtk_menu_item_new_with_label("Quit Korvel");
  gtk_widget_add_accelerator(quit, "activate", accel, GDK_KEY_q, GDK_CONTROL_MASK,
                             GTK_ACCEL_VISIBLE);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                     g_application_quit(G_APPLICATION(static_cast<Shell*>(data)->app));
                   }),
                   shell);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(top), menu);
  return top;
}

GtkWidget* build_menu_bar(Shell* shell, GtkAccelGroup* accel) {
  GtkWidget* bar = gtk_menu_bar_new();
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), app_menu(shell, accel));
  GtkWidget* view = gtk_menu_item_new_with_label("View");
  GtkWidget* menu = gtk_menu_new();
  gtk_menu_set_accel_group(GTK_MENU(menu), accel);
  const auto ctrl = GDK_CONTROL_MASK;
  const auto ctrl_shift = static_cast<GdkModifierType>(GDK_CONTROL_MASK | GDK_SHIFT_MASK);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        zoom_item(shell, accel, "zoom_in", "Zoom In", GDK_KEY_equal, ctrl));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        zoom_item(shell, accel, "zoom_out", "Zoom Out", GDK_KEY_minus, ctrl));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        zoom_item(shell, accel, "zoom_reset", "Actual Size", GDK_KEY_0, ctrl));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        zoom_item(shell, accel, "zoom_in", "Zoom In", GDK_KEY_plus, ctrl_shift));
  gtk_menu_shell_append(GTK_MENU_SHELL(menu),
                        zoom_item(shell, accel, "zoom_in", "Zoom In", GDK_KEY_KP_Add, ctrl));
  gtk_menu_item_set_submenu(GTK_MENU_ITEM(view), menu);
  gtk_menu_shell_append(GTK_MENU_SHELL(bar), view);
  return bar;
}

}  // namespace korvel::desktop
