#include "desktop/src/shell/desktop_shell.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <pthread.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "desktop/frontend/assets/asset_request.h"
#include "desktop/frontend/assets/embedded_asset_table.h"
#include "desktop/frontend/assets/embedded_assets.h"
#include "desktop/frontend/context/application_context.h"
#include "desktop/src/chat/chat_registration.h"
#include "desktop/src/chat/history_store.h"
#include "desktop/src/commands/access_policy.h"
#include "desktop/src/commands/command_table.h"
#include "desktop/src/commands/shell_commands.h"
#include "desktop/src/http_bridge/bridge_registration.h"
#include "desktop/src/http_bridge/webkit/webkit_cookie_store.h"
#include "desktop/src/managed_runner/commands.h"
#include "desktop/src/managed_runner/managed_daemon.h"
#include "desktop/src/shell/app_config.h"
#include "desktop/src/shell/deep_link.h"
#include "desktop/src/shell/nav_guard.h"
#include "desktop/src/shell/page_scripts.h"
#include "desktop/src/shell/scheme_registration.h"
#include "desktop/src/shell/tray_icon.h"
#include "desktop/src/shell/update_check.h"
#include "desktop/src/shell/zoom.h"
#include "platform/dirs.h"
#include "util/async/runtime.h"
#include "util/json/dom.h"

// The display tests' build (korvel_desktop_probe) sets this to 1; the shipped
// program has no probe hooks.
#ifndef KORVEL_DESKTOP_PROBE
#define KORVEL_DESKTOP_PROBE 0
#endif

namespace korvel::desktop {
namespace {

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
  // Where the main frame is being sent back to, until the bounce has started.
  std::optional<std::string> pending_bounce;
#if KORVEL_DESKTOP_PROBE
  // Diagnostics for the display tests: KORVEL_DESKTOP_PROBE_DIR receives each
  // loaded page's address, text and picture; KORVEL_DESKTOP_PROBE_SCRIPT runs
  // once in the first page that finished loading (whose address starts with
  // KORVEL_DESKTOP_PROBE_SCRIPT_AT, when that is set).
  std::string probe_dir;
  std::string probe_script;
  std::string probe_script_at;  // KORVEL_DESKTOP_PROBE_SCRIPT_AT: the first page it runs in
#endif

  std::string app_origin_text() const { return origin_text(config.app_origin); }
};

Shell* g_shell = nullptr;  // the one shell of the process; lives until exit

bool is_local_page(const Shell* shell, const char* page_uri);

// Evaluates a delivery in the bridge's world, and tells `answered` what the
// page made of it ("taken", "closed", "away"; "away" too when nothing ran).
void deliver_to_page(Shell* shell, std::string script,
                     std::function<void(std::string_view)> answered) {
  on_main_thread([shell, script = std::move(script), answered = std::move(answered)]() mutable {
    WebKitWebView* view = shell->webview;
    if (view == nullptr || !is_local_page(shell, webkit_web_view_get_uri(view))) {
      if (answered) answered("away");
      return;
    }
    auto* boxed =
        answered ? new std::function<void(std::string_view)>(std::move(answered)) : nullptr;
    std::string world(kScriptWorld);
    webkit_web_view_evaluate_javascript(
        view, script.c_str(), -1, world.c_str(), nullptr, nullptr,
        boxed == nullptr ? nullptr
                         : +[](GObject* object, GAsyncResult* result, gpointer p) {
                             std::unique_ptr<std::function<void(std::string_view)>> done(
                                 static_cast<std::function<void(std::string_view)>*>(p));
                             GError* error = nullptr;
                             JSCValue* value = webkit_web_view_evaluate_javascript_finish(
                                 WEBKIT_WEB_VIEW(object), result, &error);
                             std::string answer = "away";
                             if (value != nullptr && jsc_value_is_string(value)) {
                               char* text = jsc_value_to_string(value);
                               answer = text;
                               g_free(text);
                             }
                             if (value != nullptr) g_object_unref(value);
                             if (error != nullptr) g_error_free(error);
                             (*done)(answer);
                           },
        boxed);
  });
}

void WebViewSink::deliver_event(std::string_view event, std::string payload_json) {
  deliver_to_page(shell_, deliver_event_script(event, payload_json), {});
}

void WebViewSink::deliver_channel(std::uint64_t channel_id, std::string message_json,
                                  std::function<void()> on_closed) {
  std::function<void(std::string_view)> answered;
  if (on_closed) {
    answered = [on_closed = std::move(on_closed)](std::string_view answer) {
      if (answer != "taken") on_closed();
    };
  }
  deliver_to_page(shell_, deliver_channel_script(channel_id, message_json), std::move(answered));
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

// ---- navigation guard ----

void navigate(WebKitWebView* view, const std::string& url, const char* failure_prefix) {
  if (view == nullptr) return;
  if (url.empty()) {
    diag(std::string(failure_prefix) + "empty URL");
    return;
  }
  webkit_web_view_load_uri(view, url.c_str());
}

// Sends the main frame to `target` from an idle source (never from inside a
// load or policy callback), once however many of them asked for it.
void bounce_main_frame(Shell* shell, const std::string& target) {
  if (shell->pending_bounce) return;
  shell->pending_bounce = target;
  later_on_main_thread([shell] {
    std::optional<std::string> t = std::exchange(shell->pending_bounce, std::nullopt);
    if (t) navigate(find_main_window(shell), *t, "nav: bounce failed: ");
  });
}

// The guard is the main frame's only: a sub-frame may show what its page put
// there. The navigation decision cannot tell the frames apart, so the guard
// acts where WebKit speaks of the main frame alone: the main load's start and
// redirects (below, on_load_changed) and its main resource's response.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (uri == nullptr) return FALSE;
  std::optional<std::string> target = classify_navigation_url(uri, shell->config);
  if (!target) return FALSE;
  webkit_policy_decision_ignore(decision);
  bounce_main_frame(shell, *target);
  return TRUE;
}

// A main-frame load bound for a server page is sent to the bundle before
// anything of it is shown.
void guard_main_load(Shell* shell, WebKitWebView* view) {
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return;
  std::optional<std::string> target = classify_navigation_url(uri, shell->config);
  if (!target) return;
  diag(fmt::format("nav: blocked server host navigation to {}, bouncing to bundle", uri));
  bounce_main_frame(shell, *target);
}

void write_probe(Shell* shell, WebKitWebView* view);

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (event == WEBKIT_LOAD_STARTED) shell->load_committed = false;
  if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_REDIRECTED) guard_main_load(shell, view);
  if (event == WEBKIT_LOAD_COMMITTED) shell->load_committed = true;
  if (event != WEBKIT_LOAD_FINISHED) return;
  const char* uri = webkit_web_view_get_uri(view);
  // A server page that slipped past the policy check and is shown gets
  // bounced here. A load the check ignored (the sign-in hand-off's redirect)
  // or another load interrupted ends as well, naming whatever address the view
  // holds by then; the check has bounced it already, and nothing was shown.
  if (uri != nullptr && shell->load_committed) {
    if (std::optional<std::string> target = classify_navigation_url(uri, shell->config)) {
      diag(fmt::format("nav: server host page loaded ({}), bouncing to bundle", uri));
      bounce_main_frame(shell, *target);
      return;
    }
  }
  // Only a page that was shown is recorded; a load that ended without one is
  // logged by load-failed.
  if (shell->load_committed) write_probe(shell, view);
}

gboolean on_load_failed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer data) {
#if KORVEL_DESKTOP_PROBE
  auto* shell = static_cast<Shell*>(data);
  if (!shell->probe_dir.empty())
    std::ofstream(std::filesystem::path(shell->probe_dir) / "nav.log", std::ios::app)
        << "failed " << (uri ? uri : "") << " " << (error ? error->message : "") << "\n";
#else
  (void)uri, (void)error, (void)data;
#endif
  return FALSE;
}

// ---- the probe the display tests read ----

void write_probe(Shell* shell, WebKitWebView* view) {
#if !KORVEL_DESKTOP_PROBE
  (void)shell, (void)view;
#else
  if (shell->probe_dir.empty()) return;
  std::filesystem::path dir(shell->probe_dir);
  const char* uri = webkit_web_view_get_uri(view);
  std::ofstream(dir / "nav.log", std::ios::app) << "loaded " << (uri ? uri : "") << "\n";
  // The page's address, title, text, the page globals, and the colour the
  // page paints its bottom-right corner with (the test compares the picture).
  const char* script = R"JS((() => {
    const x = innerWidth - 5, y = innerHeight - 5;
    let e = document.elementFromPoint(x, y), bg = '';
    while (e && !bg) {
      const c = getComputedStyle(e).backgroundColor;
      if (c && c !== 'rgba(0, 0, 0, 0)' && c !== 'transparent') bg = c;
      e = e.parentElement;
    }
    return JSON.stringify({
      url: location.href, title: document.title,
      scripts: Array.from(document.scripts).map(s => s.getAttribute('src') || ''), text: document.body ? document.body.innerText : '',
      corner: {x: x, y: y, color: bg || 'rgb(255, 255, 255)'},
      native: typeof window.__KORVEL_NATIVE_HTTP__ === 'string' ? window.__KORVEL_NATIVE_HTTP__ : null,
      api: typeof window.__KORVEL__
    });
  })())JS";
  auto* dir_copy = new std::string(dir.string());
  webkit_web_view_evaluate_javascript(
      view, script, -1, nullptr, nullptr, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> d(static_cast<std::string*>(p));
        GError* error = nullptr;
        JSCValue* value =
            webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        std::string text = value ? std::string(jsc_value_to_string(value))
                                 : std::string("error: ") + error->message;
        if (value) g_object_unref(value);
        if (error) g_error_free(error);
        std::ofstream(std::filesystem::path(*d) / "doms.jsonl", std::ios::app) << text << "\n";
        std::filesystem::path tmp = std::filesystem::path(*d) / "dom.json.tmp";
        std::ofstream(tmp) << text;
        std::filesystem::rename(tmp, std::filesystem::path(*d) / "dom.json");
      },
      dir_copy);
  auto* dir_copy2 = new std::string(dir.string());
  webkit_web_view_get_snapshot(
      view, WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE, nullptr,
      [](GObject* object, GAsyncResult* result, gpointer p) {
        std::unique_ptr<std::string> d(static_cast<std::string*>(p));
        cairo_surface_t* surface =
            webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(object), result, nullptr);
        if (surface == nullptr) return;
        std::string tmp = *d + "/shot.png.tmp";
        cairo_surface_write_to_png(surface, tmp.c_str());
        cairo_surface_destroy(surface);
        std::filesystem::rename(tmp, *d + "/shot.png");
      },
      dir_copy2);
  // After the page's own record, so the test sees where it started from.
  if (!shell->probe_script.empty() &&
      std::string_view(uri ? uri : "").starts_with(shell->probe_script_at)) {
    std::string script = std::exchange(shell->probe_script, std::string());
    webkit_web_view_evaluate_javascript(view, script.c_str(), -1, nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
  }
#endif
}

// ---- the custom scheme the front end is served under ----

void on_app_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::string origin = shell->app_origin_text();
  frontend_assets::AssetResponse answer = frontend_assets::serve_asset_request(
      *shell->assets, webkit_uri_scheme_request_get_uri(request), origin, origin);
  GBytes* bytes = g_bytes_new(answer.body.data(), answer.body.size());
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(answer.body.size()));
  webkit_uri_scheme_response_set_status(response, answer.status, nullptr);
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  // The type goes into the header list too: the page's fetch sees only what
  // the header list holds, and the MIME type alone never shows there.
  for (const auto& [name, value] : answer.headers) {
    if (name == "Content-Type")
      webkit_uri_scheme_response_set_content_type(response, value.c_str());
    soup_message_headers_append(headers, name.c_str(), value.c_str());
  }
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

// ---- the page API's message handler ----

bool is_local_page(const Shell* shell, const char* page_uri) {
  if (page_uri == nullptr) return false;
  std::string_view uri(page_uri);
  std::string origin = shell->app_origin_text();
  return uri == origin || uri.starts_with(origin + "/");
}

std::optional<std::string> base64_decode(std::string_view text) {
  gsize len = 0;
  std::string copy(text);
  guchar* data = g_base64_decode(copy.c_str(), &len);
  if (data == nullptr && !text.empty()) return std::nullopt;
  std::string out(reinterpret_cast<char*>(data), len);
  g_free(data);
  return out;
}

gboolean on_script_message(WebKitUserContentManager*, JSCValue* value,
                           WebKitScriptMessageReply* reply, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  webkit_script_message_reply_ref(reply);
  JSCContext* js = jsc_value_get_context(value);
  g_object_ref(js);
  ReplyFn answer = [reply, js](Reply r) {
    // Ordered, so the page parses the members in the order the command wrote.
    ReplyJson wrapped = ReplyJson::object();
    if (std::holds_alternative<std::string>(r)) {
      wrapped["err"] = std::get<std::string>(r);
    } else if (std::get<ReplyJson>(r).is_binary()) {
      // A byte answer reaches the page as an ArrayBuffer.
      const auto& bin = std::get<ReplyJson>(r).get_binary();
      gchar* b64 = g_base64_encode(bin.data(), bin.size());
      wrapped["bytes"] = b64;
      g_free(b64);
    } else {
      wrapped["ok"] = std::move(std::get<ReplyJson>(r));
    }
    std::string text = wrapped.dump(-1, ' ', false, ReplyJson::error_handler_t::replace);
    on_main_thread([reply, js, text] {
      JSCValue* v = jsc_value_new_string(js, text.c_str());
      webkit_script_message_reply_return_value(reply, v);
      g_object_unref(v);
      webkit_script_message_reply_unref(reply);
      g_object_unref(js);
    });
  };
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  // The bridge's envelope: the address of the page it runs in (the top frame;
  // no other frame has the bridge) and the page API's message.
  auto envelope = json::parse_tree(text);
  std::string bridge_page;
  if (envelope.ok() && envelope->is_object() && envelope->contains("message") &&
      (*envelope)["message"].is_string()) {
    if (envelope->contains("page") && (*envelope)["page"].is_string())
      bridge_page = (*envelope)["page"].get<std::string>();
    text = (*envelope)["message"].get<std::string>();
  } else {
    text.clear();
  }
  auto message = json::parse_tree(text);
  if (!message.ok() || !message->is_object() || !message->contains("cmd") ||
      !(*message)["cmd"].is_string()) {
    answer(std::string("invalid page message"));
    return TRUE;
  }
  CommandCall call;
  call.name = (*message)["cmd"].get<std::string>();
  if (message->contains("bytes")) {
    const auto& b = (*message)["bytes"];
    std::optional<std::string> bytes =
        b.is_string() ? base64_decode(b.get<std::string>()) : std::nullopt;
    if (!bytes) {
      answer(std::string("invalid page message"));
      return TRUE;
    }
    call.payload = BytesPayload{std::move(*bytes)};
  } else {
    call.payload = message->contains("args") ? (*message)["args"] : nlohmann::json::object();
  }
  const char* page = shell->webview ? webkit_web_view_get_uri(shell->webview) : nullptr;
  call.caller =
      Caller{.window_label = "main",
             .webview_label = "main",
             .local = is_local_page(shell, page) && is_local_page(shell, bridge_page.c_str()),
             .page_url = page ? page : ""};
  call.page = shell->sink;
  invoke(shell->table, shell->ctx.authority.policy, std::move(call), std::move(answer),
         shell->runtime->get_executor());
  return TRUE;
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

// ---- deep links ----

void handle_deep_link(Shell* shell, const std::vector<std::string>& urls) {
  for (const std::string& url : urls) {
    std::optional<CallbackParams> params = recognise_deep_link(url);
    if (!params) {
      auto parsed = parse_absolute_url(url);
      diag("deep-link: ignoring unrecognized URL: " +
           (parsed.ok() ? std::string(parsed->buffer()) : url));
      continue;
    }
    WebKitWebView* view = find_main_window(shell);
    if (view == nullptr) {
      diag("deep-link: main window not found");
      continue;
    }
    show_main_window(shell);
    std::optional<std::string> target = deep_link_target(*params, shell->config);
    if (!target) {
      diag("deep-link: missing code or state param");
      continue;
    }
    navigate(view, *target, "deep-link: navigate failed: ");
  }
}

void on_second_instance(Shell* shell, const std::vector<std::string>& args) {
  if (std::optional<std::string> link = link_from_arguments(args, shell->schemes)) {
    shell->current_link = link;
    shell->sink->emit_event("deep-link://new-url", nlohmann::json::array({*link}));
    handle_deep_link(shell, {*link});
  }
  show_main_window(shell);
}

// ---- set-up ----

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void register_shell_plugins(Shell* shell) {
  // The shell's event plugin: listeners live in the page; the ids keep them apart.
  shell->table.add_inline("plugin:event|listen", [shell](CommandCall) -> CommandResult {
    return nlohmann::json(shell->next_listener.fetch_add(1));
  });
  shell->table.add_inline("plugin:event|unlisten",
                          [](CommandCall) -> CommandResult { return nlohmann::json(); });
}

// The main web view's browsing data, for the bridge's web-data reset.
class MainView : public http_bridge::MainWebView {
 public:
  explicit MainView(Shell* shell) : shell_(shell) {}
  Result<bool> clear_browsing_data() override {
    if (shell_->webview == nullptr) return false;
    on_main_thread([shell = shell_] {
      if (shell->webview == nullptr) return;
      WebKitWebsiteDataManager* data = webkit_web_view_get_website_data_manager(shell->webview);
      webkit_website_data_manager_clear(data, WEBKIT_WEBSITE_DATA_ALL, 0, nullptr, nullptr,
                                        nullptr);
    });
    return true;
  }

 private:
  Shell* shell_;
};

// The commands of the other areas, wired once the web context (and so the
// cookie store) exists and before the first page can call them.
void register_area_commands(Shell* shell, WebKitWebContext* web_context) {
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(web_context));
  http_bridge::BridgeShell bridge{
      .http = shell->http,
      .app = http_bridge::AppUiOrigin{.server_url = origin_text(shell->config.server_url),
                                      .application_origin = shell->app_origin_text()},
      .cookies = std::make_shared<http_bridge::WebKitCookieStore>(cookies, nullptr),
      .main = std::make_shared<MainView>(shell)};
  http_bridge::register_http_bridge_commands(shell->table, std::move(bridge));
  if (shell->folders) {
    chat::register_chat_commands(shell->table, shell->chat, *shell->folders);
    chat::register_chat_history_commands(shell->table, *shell->folders);
  }
}

// Cookies are kept on disk, so a sign-in outlives the program, in a folder of
// the desktop's data folder that only the user may enter.
void keep_cookies_on_disk(Shell* shell, WebKitWebContext* web_context) {
  if (!shell->folders) return;
  const std::filesystem::path dir = shell->folders->app_data_dir / "webview";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (!ec)
    std::filesystem::permissions(dir, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace, ec);
  if (ec) {
    diag("Error: creating " + dir.string() + ": " + ec.message());
    return;
  }
  WebKitCookieManager* cookies = webkit_website_data_manager_get_cookie_manager(
      webkit_web_context_get_website_data_manager(web_context));
  webkit_cookie_manager_set_persistent_storage(cookies, (dir / "cookies.sqlite").c_str(),
                                               WEBKIT_COOKIE_PERSISTENT_STORAGE_SQLITE);
}

void desktop_setup(Shell* shell) {
  WebKitWebContext* web_context = webkit_web_context_new();
  keep_cookies_on_disk(shell, web_context);
  std::string scheme(kAppScheme);
  webkit_web_context_register_uri_scheme(web_context, scheme.c_str(), on_app_scheme_request, shell,
                                         nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context);
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  register_area_commands(shell, web_context);

  // The user scripts and the message handler exist before any page: every
  // top-frame page runs them before its own scripts. The handler and the
  // bridge live in the shell's own script world (see page_scripts.h).
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string world(kScriptWorld);
  std::string scripts =
      native_http_script(shell->api_origin) + "\n" + page_api_script(shell->app_origin_text());
  WebKitUserScript* user_script =
      webkit_user_script_new(scripts.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  std::string bridge = page_bridge_script(shell->app_origin_text());
  WebKitUserScript* bridge_script = webkit_user_script_new_for_world(
      bridge.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, world.c_str(), nullptr, nullptr);
  webkit_user_content_manager_add_script(content, bridge_script);
  webkit_user_script_unref(bridge_script);
  std::string handler(kMessageHandler);
  g_signal_connect(content, ("script-message-with-reply-received::" + handler).c_str(),
                   G_CALLBACK(on_script_message), shell);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, handler.c_str(),
                                                                         world.c_str());

  shell->webview = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context,
                                                "user-content-manager", content, nullptr));
  g_object_unref(web_context);
  g_object_unref(content);
  g_signal_connect(shell->webview, "decide-policy", G_CALLBACK(on_decide_policy), shell);
  g_signal_connect(shell->webview, "load-changed", G_CALLBACK(on_load_changed), shell);
  g_signal_connect(shell->webview, "load-failed", G_CALLBACK(on_load_failed), shell);

  GtkWidget* window = gtk_application_window_new(shell->app);
  shell->window = window;
  gtk_window_set_title(GTK_WINDOW(window), "Korvel");
  gtk_window_set_default_size(GTK_WINDOW(window), 1400, 900);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  GdkGeometry hints{};
  hints.min_width = 800;
  hints.min_height = 600;
  gtk_window_set_geometry_hints(GTK_WINDOW(window), nullptr, &hints, GDK_HINT_MIN_SIZE);
  if (shell->ctx.default_window_icon) {
    const Image& icon = *shell->ctx.default_window_icon;
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(icon.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8, 32,
                                                 32, 128, nullptr, nullptr);
    gtk_window_set_icon(GTK_WINDOW(window), pixbuf);
    g_object_unref(pixbuf);
  }
  g_signal_connect(window, "delete-event", G_CALLBACK(on_main_window_delete), shell);

  GtkAccelGroup* accel = gtk_accel_group_new();
  gtk_window_add_accel_group(GTK_WINDOW(window), accel);
  GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
  gtk_box_pack_start(GTK_BOX(box), build_menu_bar(shell, accel), FALSE, FALSE, 0);
  gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(shell->webview), TRUE, TRUE, 0);
  gtk_container_add(GTK_CONTAINER(window), box);
  g_object_unref(accel);

  std::string start = shell->app_origin_text() + "/index.html";
  webkit_web_view_load_uri(shell->webview, start.c_str());
  gtk_widget_show_all(window);
  gtk_window_present(GTK_WINDOW(window));

  create_tray(shell);

  std::optional<std::filesystem::path> exe = own_executable();
  if (!exe || !in_managed_package_folder(*exe)) {
    Status s = register_url_schemes(exe.value_or("korvel_desktop"), shell->schemes,
                                    shell->ctx.config.identifier);
    if (!s.ok()) diag("deep-link: register failed: " + s.error().full());
  }

  if (shell->updater_configured) start_update_check(shell->ctx, shell->runtime->get_executor());
}

std::vector<std::string> arguments_of(GApplicationCommandLine* cmd) {
  int argc = 0;
  gchar** argv = g_application_command_line_get_arguments(cmd, &argc);
  std::vector<std::string> args(argv, argv + argc);
  g_strfreev(argv);
  return args;
}

int on_command_line(GApplication*, GApplicationCommandLine* cmd, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  std::vector<std::string> args = arguments_of(cmd);
  if (!shell->set_up) {
    shell->set_up = true;
    // The first copy keeps running with no window shown (closed to the tray).
    // Only the first: a held second copy would wait instead of ending.
    g_application_hold(G_APPLICATION(shell->app));
    // The first copy's own link is only kept; the front end asks for it.
    shell->current_link = link_from_arguments(args, shell->schemes);
    desktop_setup(shell);
    return 0;
  }
  on_second_instance(shell, args);
  return 0;
}

void on_shutdown(GApplication*, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  // Every managed daemon has ended before the process does.
  try {
    shell->runtime->block_on(managed_runner::stop_managed_daemons(shell->daemons));
  } catch (const std::exception& e) {
    diag(std::string("exit: stopping managed daemons: ") + e.what());
  }
}

// A request to end (from a session's logout, a service manager or a terminal)
// leaves through the same path as the tray's Quit, so the managed daemons stop
// first.
gboolean on_quit_signal(gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  g_application_quit(G_APPLICATION(shell->app));
  return G_SOURCE_CONTINUE;
}

// The context is built on a thread with a large stack, as the generated
// tables may recurse deeply; the main thread waits for it.
std::optional<ApplicationContext> build_context_on_thread() {
  struct Job {
    std::optional<ApplicationContext> result;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto* j = static_cast<Job*>(p);
        frontend_assets::EmbeddedAssets assets(frontend_assets::embedded_asset_table());
        // What the context offers of the front end: a path's file after the
        // fallbacks, as the main window gets it.
        AssetLookup lookup = [assets](std::string_view path) -> std::optional<ServedAsset> {
          std::string prefix = std::string(kAppScheme) + "://localhost";
          frontend_assets::AssetResponse r =
              frontend_assets::serve_asset_request(assets, prefix + std::string(path), prefix, "");
          if (r.status != 200) return std::nullopt;
          ServedAsset served{.bytes = std::move(r.body), .content_type = ""};
          for (const auto& [name, value] : r.headers)
            if (name == "Content-Type") served.content_type = value;
          return served;
        };
        static const std::string page_api =
            page_api_script(std::string(kAppScheme) + "://localhost");
        j->result =
            generate_app_context(std::move(lookup), {page_api}, update_host(), update_public_key());
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    diag(std::string("unable to create thread with 8MiB stack: ") + std::strerror(rc));
    std::exit(101);
  }
  rc = pthread_join(thread, nullptr);
  if (rc != 0) {
    diag(std::string("failed to join the context thread: ") + std::strerror(rc));
    std::exit(101);
  }
  if (!job.result) {
    diag("the generated application context failed during its creation");
    std::exit(101);
  }
  return std::move(job.result);
}

// The display tests point their build of the program at a fake cloud of theirs:
// with the probe on, KORVEL_DESKTOP_PROBE_CLOUD replaces the server and API URLs.
DesktopSettings settings_in_use() {
  DesktopSettings settings = built_in_settings();
#if KORVEL_DESKTOP_PROBE
  const char* probe = std::getenv("KORVEL_DESKTOP_PROBE_DIR");
  const char* cloud = std::getenv("KORVEL_DESKTOP_PROBE_CLOUD");
  if (probe != nullptr && cloud != nullptr && *cloud != '\0') {
    settings.server_url = cloud;
    settings.api_url = cloud;
  }
#endif
  return settings;
}

}  // namespace

int desktop_main(int argc, char** argv) {
  const DesktopSettings settings = settings_in_use();
  diag(banner_line(settings));
  auto config = make_app_config(settings);
  if (!config.ok()) {
    diag("Error: " + config.error().full());
    return 1;
  }
  auto api = parse_absolute_url(settings.api_url);
  if (!api.ok()) {
    diag("Error: " + api.error().full());
    return 1;
  }

  auto* shell = new Shell();  // lives until the process ends; callbacks hold it
  g_shell = shell;
  shell->config = std::move(config).value();
  shell->api_origin = origin_text(api.value());
  shell->ctx = std::move(*build_context_on_thread());
  shell->assets.emplace(frontend_assets::embedded_asset_table());
  shell->updater_configured = shell->ctx.config.plugins.contains("updater");
  shell->schemes = deep_link_schemes(shell->ctx.config);
  shell->runtime = std::make_unique<async::Runtime>(2);
  auto http = http_bridge::DesktopHttp::create(shell->runtime->get_executor(), settings.api_url);
  if (!http.ok()) {
    diag("Error: " + http.error().full());
    return 1;
  }
  shell->http = std::move(http).value();
  if (auto folders = managed_runner::desktop_app_folders(); folders.ok())
    shell->folders = std::move(folders).value();
  else
    diag("Error: " + folders.error().full());
  shell->sink = std::make_shared<WebViewSink>(shell);
#if KORVEL_DESKTOP_PROBE
  if (const char* probe = std::getenv("KORVEL_DESKTOP_PROBE_DIR"); probe != nullptr)
    shell->probe_dir = probe;
  if (const char* script = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT");
      script != nullptr && !shell->probe_dir.empty())
    shell->probe_script = script;
  if (const char* at = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT_AT"); at != nullptr)
    shell->probe_script_at = at;
#endif

  register_shell_plugins(shell);
  register_shell_commands(shell->table);
  auto managed = std::make_shared<managed_runner::ManagedCommandContext>();
  managed->daemons = &shell->daemons;
  // Sign-out asked to forget an account's chats removes them where the chat
  // commands keep them.
  managed->clear_chat_history = [](const std::filesystem::path& chat_dir,
                                   const std::string& account) {
    return chat::remove_chat_history_dir(chat_dir, account);
  };
  managed_runner::register_managed_runner_commands(shell->table, managed);

  shell->app =
      gtk_application_new(shell->ctx.config.identifier.c_str(), G_APPLICATION_HANDLES_COMMAND_LINE);
  g_signal_connect(shell->app, "command-line", G_CALLBACK(on_command_line), shell);
  g_signal_connect(shell->app, "shutdown", G_CALLBACK(on_shutdown), shell);
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP})
    g_unix_signal_add(signal_number, on_quit_signal, shell);
  int status = g_application_run(G_APPLICATION(shell->app), argc, argv);
  shell->runtime->shutdown(std::chrono::milliseconds(500));
  return status;
}

}  // namespace korvel::desktop
