// The program unit of korvel_desktop on GTK and WebKitGTK, shared by its
// parts: the shell's state and the few routines every part calls.
//
// These files are compiled into each program rather than a library (see
// ../CMakeLists.txt): the display tests' build of the program
// (KORVEL_DESKTOP_PROBE=1) records what its pages show, and the shipped one
// carries none of that, so the state below differs between the two.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/frontend/assets/embedded_assets.h"
#include "desktop/frontend/context/application_context.h"
#include "desktop/src/chat/chat_relay.h"
#include "desktop/src/commands/command_table.h"
#include "desktop/src/http_bridge/desktop_http.h"
#include "desktop/src/managed_runner/desktop_lock.h"
#include "desktop/src/managed_runner/managed_daemon.h"
#include "desktop/src/managed_runner/managed_paths.h"
#include "desktop/src/shell/app_config.h"
#include "desktop/src/shell/sign_out_record.h"
#include "desktop/src/shell/zoom.h"
#include "util/async/runtime.h"

// The display tests' build (korvel_desktop_probe) sets this to 1; the shipped
// program has no probe hooks.
#ifndef KORVEL_DESKTOP_PROBE
#define KORVEL_DESKTOP_PROBE 0
#endif

namespace korvel::desktop {

struct Shell;

// Events and channel messages go to the main window's page through the
// page API's bridge, and only while the main frame shows the app's own page.
class WebViewSink : public PageSink {
 public:
  explicit WebViewSink(Shell* shell) : shell_(shell) {}
  void deliver_event(std::string_view event, std::string payload_json) override;
  void deliver_channel(std::uint64_t channel_id, std::string message_json,
                       std::function<void()> on_closed) override;

 private:
  Shell* shell_;
};

struct Shell {
  GtkApplication* app = nullptr;
  AppConfig config;
  std::string api_origin;
  ApplicationContext ctx;
  bool updater_configured = false;
  ZoomState zoom;
  CommandTable table;
  std::unique_ptr<async::Runtime> runtime;
  std::shared_ptr<WebViewSink> sink;
  managed_runner::DaemonState daemons;
  std::shared_ptr<http_bridge::DesktopHttp> http;
  std::shared_ptr<chat::ChatState> chat = std::make_shared<chat::ChatState>();
  std::optional<managed_runner::AppFolders> folders;
  // Where a begun sign-out is kept (in the main view's data folder), when
  // the desktop has its folders.
  std::optional<SignOutRecord> sign_out;
  // Held while this copy is the one program of its data folder.
  std::optional<managed_runner::DesktopLock> desktop_lock;
  std::vector<std::string> schemes;
  std::optional<std::string> current_link;  // the link the first copy was started with
  std::optional<frontend_assets::EmbeddedAssets> assets;
  std::atomic<std::uint64_t> next_listener{1};

  GtkWidget* window = nullptr;
  WebKitWebView* webview = nullptr;
  AppIndicator* indicator = nullptr;
  bool set_up = false;
  // Whether the main view's current load has shown a page: an ignored or failed
  // load ends too (load-finished), though nothing of it was ever displayed.
  bool load_committed = false;
  // Whether the web process's part of the guard is loaded, which judges the
  // main frame's requests before they are sent.
  bool web_process_guard = false;
  // Where the main frame is being sent back to, until the bounce has started.
  std::optional<std::string> pending_bounce;
#if KORVEL_DESKTOP_PROBE
  // Diagnostics for the display tests: KORVEL_DESKTOP_PROBE_DIR receives each
  // loaded page's address, text and picture; KORVEL_DESKTOP_PROBE_SCRIPT runs
  // once in the first page that finished loading (whose address starts with
  // KORVEL_DESKTOP_PROBE_SCRIPT_AT, when that is set). KORVEL_DESKTOP_PROBE_
  // SCRIPT2 runs once in the first page after that one whose address starts
  // with KORVEL_DESKTOP_PROBE_SCRIPT2_AT (a page the first script led to).
  std::string probe_dir;
  std::string probe_script;
  std::string probe_script_at;  // KORVEL_DESKTOP_PROBE_SCRIPT_AT: the first page it runs in
  std::string probe_script2;
  std::string probe_script2_at;
#endif

  std::string app_origin_text() const { return origin_text(config.app_origin); }
};

// One line on standard error.
void diag(const std::string& line);

// Runs `f` on the GTK main loop's thread (at once when already there).
void on_main_thread(std::function<void()> f);
// Runs `f` on the main loop's thread from an idle source, never from inside the
// caller's own stack.
void later_on_main_thread(std::function<void()> f);

// ---- the main window (main_loop.cpp) ----
WebKitWebView* find_main_window(Shell* shell);
void show_main_window(Shell* shell);
gboolean on_main_window_delete(GtkWidget* widget, GdkEvent*, gpointer);

// ---- the page API (page_api.cpp) ----
bool is_local_page(const Shell* shell, const char* page_uri);
void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data);
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data);
void register_shell_plugins(Shell* shell);
void register_area_commands(Shell* shell, WebKitWebContext* web_context);

// ---- the navigation guard's hooks on the main view (nav_guard_view.cpp) ----
void navigate(WebKitWebView* view, const std::string& url, const char* failure_prefix);
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data);
void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data);
gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data);
gboolean on_web_process_message(WebKitWebView*, WebKitUserMessage* message, gpointer data);

// ---- what the display tests read (probe.cpp) ----
void write_probe(Shell* shell, WebKitWebView* view);
void on_probe_title(WebKitWebView* view, GParamSpec*, gpointer data);

// ---- menus and zoom (menus.cpp) ----
GtkWidget* build_menu_bar(Shell* shell, GtkAccelGroup* accel);

// ---- a sign-out that a quit must not undo (sign_out.cpp) ----
void register_sign_out_command(Shell* shell);
// Clears all of the main view's web data; a begun sign-out ends once WebKit
// says it is done. `done` (may be empty) hears whether it was.
void start_clearing_web_data(Shell* shell, std::function<void(bool)> done);
// The same, waited for on the main loop for at most `bound`.
bool clear_web_data_and_wait(Shell* shell, std::chrono::milliseconds bound);
// When a sign-out has begun: its clearing, waited for at most `bound`.
void finish_begun_sign_out(Shell* shell, std::chrono::milliseconds bound);

// ---- the tray (tray.cpp) ----
void create_tray(Shell* shell);

// ---- deep links and second launches (deep_links.cpp) ----
void handle_deep_link(Shell* shell, const std::vector<std::string>& urls);
void on_second_instance(Shell* shell, const std::vector<std::string>& args);

}  // namespace korvel::desktop
