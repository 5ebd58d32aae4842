/*
 * Runs the update from feed to restart as one coroutine: it fetches the feed, turns the answer
 * into an offer or nothing, waits for the user's choice, downloads, verifies, and only then
 * overwrites the program and quits the application. Network steps run on the executor, while each
 * GTK call is handed to the main loop through a heap-allocated job. The path to start again is
 * left in a mutex-guarded global, which restart_requested() reads. Failures before the offer go to
 * standard error alone; those after consent are also shown in a dialog.
 */
#include "desktop/src/shell/update_check.h"

#include <fmt/format.h>
#include <glib.h>
#include <gtk/gtk.h>
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include "desktop/src/shell/app_config.h"
#include "platform/atomic_file.h"
#include "platform/http/client.h"
#include "service/signature.h"
#include "util/async/oneshot.h"
#include "util/async/runtime.h"
#include "util/encoding.h"
#include "util/json/dom.h"

namespace korvel::desktop {
namespace {

// Guards g_restart, which the update task sets and restart_requested() may read from another
// thread.
std::mutex g_restart_mutex;
// Empty until a package has been written in place, so a value here means there is a new program to
// start.
std::optional<std::string> g_restart;

void updater_diag(const std::string& line) { std::fprintf(stderr, "updater: %s\n", line.c_str()); }

void replace_all(std::string& s, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the
  // placeholder is not expanded again. An empty `from` would match everywhere; the callers pass
  // fixed, non-empty placeholders.
  for (std::size_t pos = s.find(from); pos != std::string::npos;
       pos = s.find(from, pos + to.size()))
    s.replace(pos, from.size(), to);
}

// The offer is a dialog of its own, never modal: a modal one runs a nested
// loop that holds quitting (the tray's Quit, SIGTERM at logout) until it is
// answered, and the daemons would outlive the session. Its answer arrives
// through the response signal; a dialog that goes unanswered (the program
// quits) is "Later".
}  // namespace

// The coroutine suspends on a oneshot channel while the dialog lives on the main loop; the sending
// half travels from the job to the dialog, and the response handler uses it.
async::awaitable<bool> offer_update_install(std::string text, GtkWindow* parent) {
  auto [tx, rx] = async::oneshot<bool>();
  struct Job {
    std::string text;
    async::OneshotSender<bool> answer;
    GtkWindow* parent;
  };
  // Owned by the invoke call below: its destroy notify deletes the job once the callback has
  // returned G_SOURCE_REMOVE, so nothing after the call may touch it.
  auto* job = new Job{std::move(text), std::move(tx), parent};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        // The text goes through "%s" because the message argument is a printf format, and a
        // percent sign in a version would otherwise be read as a directive.
        GtkWidget* dialog =
            gtk_message_dialog_new(j->parent, GTK_DIALOG_DESTROY_WITH_PARENT, GTK_MESSAGE_INFO,
                                   GTK_BUTTONS_NONE, "%s", j->text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Update available");
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Later", GTK_RESPONSE_REJECT);
        gtk_dialog_add_button(GTK_DIALOG(dialog), "Install", GTK_RESPONSE_ACCEPT);
        // The job is freed as soon as this callback returns, long before the user answers, so the
        // sender moves into the dialog's own data and is deleted with the dialog.
        g_object_set_data_full(
            G_OBJECT(dialog), "korvel-answer", new async::OneshotSender<bool>(std::move(j->answer)),
            [](gpointer a) { delete static_cast<async::OneshotSender<bool>*>(a); });
        g_signal_connect(dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint response, gpointer) {
                           auto* answer = static_cast<async::OneshotSender<bool>*>(
                               g_object_get_data(G_OBJECT(d), "korvel-answer"));
                           // Only "Install" gives GTK_RESPONSE_ACCEPT; closing the window arrives
                           // as another response and so counts as "Later". The answer is sent
                           // before the destroy, which can free the sender.
                           if (answer != nullptr) answer->send(response == GTK_RESPONSE_ACCEPT);
                           gtk_widget_destroy(GTK_WIDGET(d));
                         }),
                         nullptr);
        gtk_widget_show(dialog);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
  // A dialog that goes away without a response, for instance together with its parent, leaves no
  // answer to receive, and an empty result is taken as "Later".
  std::optional<bool> answer = co_await rx.recv();
  co_return answer.value_or(false);
}

namespace {

// Shows the error over `parent` and returns without waiting for it to be read. The dialog is modal
// but merely shown, not run, so it starts no nested main loop.
void show_failure(const std::string& error, GtkWindow* parent) {
  struct Job {
    std::string text;
    GtkWindow* parent;
  };
  auto* job = new Job{update_failure_text(error), parent};
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* j = static_cast<Job*>(p);
        GtkWidget* dialog = gtk_message_dialog_new(j->parent, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR,
                                                   GTK_BUTTONS_OK, "%s", j->text.c_str());
        gtk_window_set_title(GTK_WINDOW(dialog), "Korvel update failed");
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
        return G_SOURCE_REMOVE;
      },
      job, [](gpointer p) { delete static_cast<Job*>(p); });
}

// The package replaces the running program (only after its signature held),
// and the program starts again once the main loop has ended.
Status install_package(const std::string& package) {
  std::error_code ec;
  // Resolved before the write: on Linux, once the running file has been replaced, this link reads
  // as the old path with " (deleted)" appended, which could not be started.
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return Err(Error("finding the running program: " + ec.message()));
  if (Status s = platform::write_atomic(exe, package, platform::Access::others_run); !s.ok())
    return std::move(s).context("replacing the program");
  {
    // Reached only after the write succeeded, so a failed install never asks for a restart.
    std::lock_guard lock(g_restart_mutex);
    g_restart = exe.string();
  }
  return {};
}

// The strings are taken by value because the coroutine outlives the call that starts it and its
// frame must own them. `parent` is a bare pointer and has to stay valid until the last dialog has
// been created.
async::awaitable<void> run_update_check(std::string endpoint, std::string running,
                                        std::string pubkey, GtkWindow* parent) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto client = http::Client::create(executor);
  if (!client.ok()) {
    updater_diag("construction failed: " + client.error().full());
    co_return;
  }
  http::Request request = http::Request::get(update_feed_url(endpoint, running));
  request.header("Accept", "application/json");
  request.timeout = std::chrono::seconds(30);
  auto response = co_await client->send(std::move(request));
  if (!response.ok()) {
    updater_diag("check failed: " + response.failure().message);
    co_return;
  }
  auto decision = decide_update(response->status(), response->body, running);
  if (!decision.ok()) {
    updater_diag("check failed: " + decision.error().full());
    co_return;
  }
  // An ok result holding an empty optional means there is nothing newer; the check ends without a
  // dialog or a diagnostic line.
  if (!decision.value()) co_return;
  UpdateOffer offer = *decision.value();
  const bool install =
      co_await offer_update_install(update_offer_text(offer.version, running), parent);
  if (!install) co_return;

  // Nothing is downloaded before the user has agreed. The package gets ten minutes where the feed
  // request had thirty seconds.
  http::Request download = http::Request::get(offer.url);
  download.timeout = std::chrono::minutes(10);
  download.max_redirects = 5;
  auto package = co_await client->send(std::move(download));
  std::string error;
  // The order of this chain matters: each step runs only if the ones before it held, so
  // install_package() sees nothing but a body from a successful response whose signature and
  // release were verified.
  if (!package.ok()) {
    error = package.failure().message;
  } else if (!package->head.is_success()) {
    error = fmt::format("download failed with status {}", package->status());
  } else if (Status v =
                 verify_update_package(package->body, offer.signature, pubkey, offer.version);
             !v.ok()) {
    error = v.error().full();
  } else if (Status i = install_package(package->body); !i.ok()) {
    error = i.error().full();
  }
  if (!error.empty()) {
    updater_diag("download/install failed: " + error);
    show_failure(error, parent);
    co_return;
  }
  // Quitting is handed to the main loop's thread, where the application lives. By now
  // install_package() has stored the path, so it is there to read once the loop ends.
  g_main_context_invoke(
      nullptr,
      [](gpointer) -> gboolean {
        g_application_quit(g_application_get_default());
        return G_SOURCE_REMOVE;
      },
      nullptr);
}

}  // namespace

// Gives the host with its port if the address has one, or an empty string when the built-in server
// address does not parse.
std::string update_host() {
  auto server = parse_absolute_url(built_in_settings().server_url);
  return server.ok() ? std::string(server->encoded_host_and_port()) : std::string();
}

std::string update_public_key() {
  // Rebuilds the two-line key file, comment line first, and encodes it whole, the form
  // verify_update_package() decodes.
  std::string file = "untrusted comment: korvel desktop update key\n" +
                     std::string(service::built_in_update_key()) + "\n";
  gchar* b64 = g_base64_encode(reinterpret_cast<const guchar*>(file.data()), file.size());
  std::string out(b64);
  g_free(b64);
  return out;
}

std::string update_feed_url(std::string_view endpoint_template, std::string_view current_version) {
  std::string url(endpoint_template);
  // With running version 1.4.0, "/{{target}}/{{current_version}}" becomes "/linux/1.4.0". The
  // values are inserted as they are, without URL encoding.
  replace_all(url, "{{target}}", kUpdateTarget);
  replace_all(url, "{{current_version}}", current_version);
  return url;
}

// Checks the whole answer before comparing versions, so a feed that lacks this platform's package
// is an error even when its version is not newer.
Result<std::optional<UpdateOffer>> decide_update(int status, std::string_view body,
                                                 std::string_view running_version) {
  // Tested before parsing, since a 204 carries no body and would otherwise fail as invalid JSON.
  if (status == 204) return std::optional<UpdateOffer>();
  if (status < 200 || status > 299)
    return Err(Error(fmt::format("the feed answered with status {}", status)));
  auto tree = json::parse_tree(body);
  if (!tree.ok()) return Err(Error("the feed's answer is not JSON: " + tree.error().full()));
  const nlohmann::json& feed = tree.value();
  if (!feed.is_object() || !feed.contains("version") || !feed["version"].is_string())
    return Err(Error("the feed's answer has no version"));
  std::string version = feed["version"].get<std::string>();
  std::string_view v = version;
  // The prefix is dropped for parsing only: "v1.5.0" is compared as 1.5.0, while the offer keeps
  // the feed's spelling for the dialog and the signature check.
  if (v.starts_with("v")) v.remove_prefix(1);
  auto offered = parse_semver(v);
  auto running = parse_semver(running_version);
  if (!offered) return Err(Error("the feed's version is not a semantic version: " + version));
  if (!running) return Err(Error("the running version is not a semantic version"));
  // A feed without "platforms" is read as flat, with url and signature beside the version;
  // otherwise both come from this platform's entry.
  const nlohmann::json* entry = &feed;
  if (feed.contains("platforms")) {
    const nlohmann::json& platforms = feed["platforms"];
    std::string key(kUpdatePlatform);
    if (!platforms.is_object() || !platforms.contains(key))
      return Err(Error(fmt::format("the feed has no package for {}", kUpdatePlatform)));
    entry = &platforms[key];
  }
  if (!entry->is_object() || !entry->contains("url") || !(*entry)["url"].is_string() ||
      !entry->contains("signature") || !(*entry)["signature"].is_string())
    return Err(
        Error(fmt::format("the feed has no package url and signature for {}", kUpdatePlatform)));
  // Equal versions give 0 and older ones a negative result, so with 1.4.0 running neither 1.4.0
  // nor 1.3.9 is offered, but 1.4.1 is.
  if (compare_semver(*offered, *running) <= 0) return std::optional<UpdateOffer>();
  return std::optional<UpdateOffer>(
      UpdateOffer{.version = version,
                  .url = (*entry)["url"].get<std::string>(),
                  .signature = (*entry)["signature"].get<std::string>()});
}

std::string update_offer_text(std::string_view offered, std::string_view running) {
  return fmt::format(
      "Korvel {} is available (you have {}).\n\nInstall now? The app will restart automatically.",
      offered, running);
}

std::string update_failure_text(std::string_view error) {
  return fmt::format("The update couldn't be installed.\n\n{}\n\nYou can try again next launch.",
                     error);
}

// Works in two stages: the signature must match the package's bytes, then what was signed must
// name this version and platform. The first alone would accept any release signed with the key.
Status verify_update_package(std::string_view package, std::string_view signature,
                             std::string_view pubkey_base64, std::string_view version) {
  auto key_file = util::base64_decode(pubkey_base64);
  if (!key_file) return Err(Error("the update key is not base64"));
  auto key = service::parse_public_key(*key_file);
  if (!key.ok()) return Err(Error("the update key: " + key.error().full()));
  // The signature is the signature file itself, or its base64.
  std::string sig(signature);
  // The two forms cannot be confused, as base64 has neither the space nor the colon of this
  // prefix.
  if (!sig.starts_with("untrusted comment:")) {
    auto decoded = util::base64_decode(signature);
    if (!decoded)
      return Err(Error("the update signature is neither a signature file nor its base64"));
    sig = *decoded;
  }
  auto verified = service::verify_signature(package, sig, key.value());
  if (!verified.ok())
    return Err(Error("signature verification failed: " + verified.error().full()));
  // Uses the result of the verification rather than the raw signature text, so the release is
  // judged on what the key vouched for.
  Status bound = service::check_signed_release(*verified, version, kUpdatePlatform);
  if (!bound.ok()) return Err(Error("signature verification failed: " + bound.error().full()));
  return {};
}

// Returns at once, and without a message when no "updater" plugin is configured; settings that are
// present but incomplete are reported. Only the first endpoint is used.
void start_update_check(const ApplicationContext& ctx, const async::executor& executor,
                        GtkWindow* parent) {
  auto it = ctx.config.plugins.find("updater");
  if (it == ctx.config.plugins.end()) return;
  const nlohmann::json& updater = it->second;
  std::string endpoint, pubkey;
  if (updater.contains("endpoints") && updater["endpoints"].is_array() &&
      !updater["endpoints"].empty() && updater["endpoints"][0].is_string())
    endpoint = updater["endpoints"][0].get<std::string>();
  if (updater.contains("pubkey") && updater["pubkey"].is_string())
    pubkey = updater["pubkey"].get<std::string>();
  if (endpoint.empty() || pubkey.empty()) {
    updater_diag("construction failed: the updater settings lack an endpoint or a key");
    return;
  }
  // The strings are copied into the coroutine, so the task keeps no reference to `ctx`.
  async::spawn(executor, run_update_check(endpoint, ctx.config.version, pubkey, parent));
}

// Returns a copy made under the lock, so the caller can use it freely; it is empty when no update
// was installed in this run.
std::optional<std::string> restart_requested() {
  std::lock_guard lock(g_restart_mutex);
  return g_restart;
}

}  // namespace korvel::desktop
