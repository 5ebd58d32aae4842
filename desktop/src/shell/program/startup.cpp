#include <glib-unix.h>
#include <pthread.h>

#include <csignal>
#include <cstring>

#include "desktop/frontend/assets/asset_request.h"
#include "desktop/frontend/assets/embedded_asset_table.h"
#include "desktop/src/chat/chat_registration.h"
#include "desktop/src/chat/history_store.h"
#include "desktop/src/commands/shell_commands.h"
#include "desktop/src/managed_runner/commands.h"
#include "desktop/src/managed_runner/desktop_lock.h"
#include "desktop/src/shell/deep_link.h"
#include "desktop/src/shell/desktop_shell.h"
#include "desktop/src/shell/page_scripts.h"
#include "desktop/src/shell/program/shell.h"
#include "desktop/src/shell/scheme_registration.h"
#include "desktop/src/shell/update_check.h"
#include "desktop/src/shell/web_process/nav_guard_extension.h"
#include "platform/dirs.h"

namespace korvel::desktop {
namespace {

std::optional<std::filesystem::path> own_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

void keep_cookies_on_disk(Shell* shell, WebKitWebContext* web_context) {
  if (!shell->folders) return;
  const std::filesystem::path dir = shell->folders->app_data_dir / "webview";
  // A sign-out that began and was never seen to finish: its session goes
  // before any web context has the store open.
  if (shell->sign_out && shell->sign_out->pending()) {
    diag("sign-out: a sign-out had begun; its session is cleared before the first page");
    if (Status removed = SignOutRecord::remove_cookie_store(dir); !removed.ok())
      diag("sign-out: " + removed.error().full());
  }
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

// The guard's part in the web process (web_process/nav_guard_extension.cpp)
// lies in a folder beside the program; every web process of the window loads
// it with the server URL and the application origin.
void install_web_process_guard(Shell* shell, WebKitWebContext* web_context) {
  std::optional<std::filesystem::path> exe = own_executable();
  if (!exe) return;
  const std::filesystem::path dir = exe->parent_path() / kWebProcessFolder;
  std::error_code ec;
  if (!std::filesystem::is_directory(dir, ec)) {
    diag("nav: the web process guard is missing (" + dir.native() +
         "); server pages are stopped at their response");
    return;
  }
  webkit_web_context_set_web_extensions_directory(web_context, dir.c_str());
  webkit_web_context_set_web_extensions_initialization_user_data(
      web_context, g_variant_new("(ss)", origin_text(shell->config.server_url).c_str(),
                                 shell->app_origin_text().c_str()));
  shell->web_process_guard = true;
}

void desktop_setup(Shell* shell) {
  WebKitWebContext* web_context = webkit_web_context_new();
  install_web_process_guard(shell, web_context);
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
#if KORVEL_DESKTOP_PROBE
  g_signal_connect(shell->webview, "notify::title", G_CALLBACK(on_probe_title), shell);
#endif
  g_signal_connect(shell->webview, "user-message-received", G_CALLBACK(on_web_process_message),
                   shell);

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

  // The rest of a begun sign-out's web data goes before the first page too.
  finish_begun_sign_out(shell, std::chrono::seconds(5));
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

  if (shell->updater_configured)
    start_update_check(shell->ctx, shell->runtime->get_executor(), GTK_WINDOW(shell->window));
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
    // The session bus made this copy the first; without a bus (or with one
    // the other copy is not on) every copy is, and the desktop's lock decides.
    // A copy that meets it cannot hand its launch over: it says so and ends
    // before it has a window, commands or daemons of its own.
    if (shell->folders) {
      auto lock = managed_runner::take_desktop_lock(*shell->folders);
      if (!lock.ok()) {
        diag("Error: " + lock.error().full() +
             "; this launch could not be handed to it (no shared session bus)");
        return 1;
      }
      shell->desktop_lock.emplace(std::move(lock).value());
    }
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
  // Every quit (the menu, the tray, a signal) leaves a begun sign-out
  // finished here, bounded: the next start finishes one that is not.
  finish_begun_sign_out(shell, std::chrono::seconds(2));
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
  if (auto folders = managed_runner::desktop_app_folders(shell->ctx.config.identifier);
      folders.ok()) {
    shell->folders = std::move(folders).value();
    shell->sign_out.emplace(shell->folders->app_data_dir / "webview");
    // Before anything (the lock first) is made in the new folder.
    if (auto data = platform::data_home(); data.ok()) {
      if (auto moved =
              managed_runner::adopt_generic_app_data_dir(*data, shell->folders->app_data_dir))
        diag("app: " + *moved);
    }
  } else {
    diag("Error: " + folders.error().full());
  }
  shell->sink = std::make_shared<WebViewSink>(shell);
#if KORVEL_DESKTOP_PROBE
  if (const char* probe = std::getenv("KORVEL_DESKTOP_PROBE_DIR"); probe != nullptr)
    shell->probe_dir = probe;
  if (const char* script = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT");
      script != nullptr && !shell->probe_dir.empty())
    shell->probe_script = script;
  if (const char* at = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT_AT"); at != nullptr)
    shell->probe_script_at = at;
  if (const char* script = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT2");
      script != nullptr && !shell->probe_dir.empty())
    shell->probe_script2 = script;
  if (const char* at = std::getenv("KORVEL_DESKTOP_PROBE_SCRIPT2_AT"); at != nullptr)
    shell->probe_script2_at = at;
#endif

  register_shell_plugins(shell);
  register_sign_out_command(shell);
  register_shell_commands(shell->table);
  auto managed = std::make_shared<managed_runner::ManagedCommandContext>();
  managed->folders = [identifier = shell->ctx.config.identifier] {
    return managed_runner::desktop_app_folders(identifier);
  };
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
