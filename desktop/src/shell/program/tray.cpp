#include "desktop/src/shell/program/shell.h"
#include "desktop/src/shell/tray_icon.h"
#include "platform/dirs.h"

namespace korvel::desktop {
// ---- tray ----

// The folder holding the icon's file, or nothing (the indicator then shows no
// picture of ours) when no private folder could be had or the file not written.
std::optional<std::filesystem::path> write_tray_icon(Shell* shell, const Image& icon) {
  if (!shell->folders) return std::nullopt;
  auto dir = tray_icon_dir(platform::runtime_home(), shell->folders->app_data_dir);
  if (!dir.ok()) {
    diag("Error: " + dir.error().full());
    return std::nullopt;
  }
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(
      icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
      static_cast<int>(icon.height), static_cast<int>(icon.width * 4), nullptr, nullptr);
  const std::filesystem::path file = dir.value() / "korvel-desktop-tray.png";
  GError* error = nullptr;
  const bool saved = gdk_pixbuf_save(pixbuf, file.c_str(), "png", &error, nullptr);
  g_object_unref(pixbuf);
  if (!saved) {
    diag("Error: writing the tray icon " + file.native() + ": " +
         (error != nullptr ? error->message : "unknown error"));
    if (error != nullptr) g_error_free(error);
    return std::nullopt;
  }
  return std::move(dir).value();
}

void on_tray_menu(Shell* shell, std::string_view id) {
  if (id == "tray_show") show_main_window(shell);
  if (id == "tray_quit") g_application_quit(G_APPLICATION(shell->app));
}

// The indicator library answers a host's SecondaryActivate but not Activate
// (a primary click on the icon): the session bus connection's filter takes
// that call and shows the window, as Show Korvel does.
GDBusMessage* filter_tray_activate(GDBusConnection* bus, GDBusMessage* message, gboolean incoming,
                                   gpointer data) {
  if (!incoming || g_dbus_message_get_message_type(message) != G_DBUS_MESSAGE_TYPE_METHOD_CALL ||
      g_strcmp0(g_dbus_message_get_interface(message), "org.kde.StatusNotifierItem") != 0 ||
      g_strcmp0(g_dbus_message_get_member(message), "Activate") != 0)
    return message;
  auto* shell = static_cast<Shell*>(data);
  g_object_ref(bus);
  // The filter runs on the bus's own thread: the window and the reply are
  // the main loop's.
  on_main_thread([shell, bus, message] {
    show_main_window(shell);
    GDBusMessage* reply = g_dbus_message_new_method_reply(message);
    g_dbus_connection_send_message(bus, reply, G_DBUS_SEND_MESSAGE_FLAGS_NONE, nullptr, nullptr);
    g_object_unref(reply);
    g_object_unref(message);
    g_object_unref(bus);
  });
  return nullptr;  // taken: the message is the main loop's to release
}

void answer_tray_activate(Shell* shell) {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return;
  g_dbus_connection_add_filter(bus, filter_tray_activate, shell, nullptr);
  g_object_unref(bus);  // the shared connection lives on with the indicator's use
}

void create_tray(Shell* shell) {
  answer_tray_activate(shell);
  GtkWidget* menu = gtk_menu_new();
  auto add = [&](const char* id, const char* label) {
    GtkWidget* item = gtk_menu_item_new_with_label(label);
    g_object_set_data_full(G_OBJECT(item), "korvel-id", g_strdup(id), g_free);
    g_signal_connect(item, "activate", G_CALLBACK(+[](GtkMenuItem* it, gpointer data) {
                       on_tray_menu(
                           static_cast<Shell*>(data),
                           static_cast<const char*>(g_object_get_data(G_OBJECT(it), "korvel-id")));
                     }),
                     shell);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
    return item;
  };
  GtkWidget* show = add("tray_show", "Show Korvel");
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), gtk_separator_menu_item_new());
  add("tray_quit", "Quit Korvel");
  gtk_widget_show_all(menu);
  shell->indicator =
      app_indicator_new("main", "korvel-desktop-tray", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  // The library's fallback for hosts without a StatusNotifier host (an
  // XEmbed status icon) crashes when it fires (an invalid read, found under
  // ASan); without a host, starting the program again brings the window back;
  // so the tray is a StatusNotifier item only.
  APP_INDICATOR_GET_CLASS(shell->indicator)->fallback = nullptr;
  APP_INDICATOR_GET_CLASS(shell->indicator)->unfallback = nullptr;
  if (shell->ctx.default_window_icon) {
    if (auto dir = write_tray_icon(shell, *shell->ctx.default_window_icon))
      app_indicator_set_icon_theme_path(shell->indicator, dir->c_str());
  }
  app_indicator_set_title(shell->indicator, "Korvel");
  app_indicator_set_menu(shell->indicator, GTK_MENU(menu));
  // A primary activation of the icon (where the host sends one) shows the window.
  app_indicator_set_secondary_activate_target(shell->indicator, show);
  app_indicator_set_status(shell->indicator, APP_INDICATOR_STATUS_ACTIVE);
}

}  // namespace korvel::desktop
