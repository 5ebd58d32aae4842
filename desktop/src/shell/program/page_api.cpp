#include <glib.h>

#include <memory>

#include "desktop/frontend/assets/asset_request.h"
#include "desktop/src/chat/chat_registration.h"
#include "desktop/src/commands/access_policy.h"
#include "desktop/src/http_bridge/bridge_registration.h"
#include "desktop/src/http_bridge/webkit/webkit_cookie_store.h"
#include "desktop/src/shell/page_scripts.h"
#include "desktop/src/shell/program/shell.h"
#include "util/encoding.h"
#include "util/json/dom.h"

namespace korvel::desktop {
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

// The reply's text as the page API reads it: {"ok": value}, {"err": text}
// or {"bytes": base64}, its members in the order the command wrote them.
std::string reply_text(Reply r) {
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
  return wrapped.dump(-1, ' ', false, ReplyJson::error_handler_t::replace);
}

// Each message is answered at once with nothing (the handler leaves the
// reply alone, and WebKit sends its own undefined when the signal returns),
// and the command's reply goes to the page later as a delivery into the
// bridge's world, as events and channel messages do. The shell makes no
// script value for a reply: one made in the message's context after a long
// command belongs to memory JSC has collected, and one made in a context of
// our own is read by WebKit through another virtual machine; either ended
// the program.
gboolean on_script_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply*,
                           gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  char* raw = jsc_value_is_string(value) ? jsc_value_to_string(value) : nullptr;
  std::string text = raw ? raw : "";
  g_free(raw);
  // The bridge's envelope: the address of the page it runs in (the top frame;
  // no other frame has the bridge) and the page API's message.
  auto envelope = json::parse_tree(text);
  std::string bridge_page;
  std::string call_name;
  if (envelope.ok() && envelope->is_object() && envelope->contains("message") &&
      (*envelope)["message"].is_string() && envelope->contains("call") &&
      (*envelope)["call"].is_string()) {
    if (envelope->contains("page") && (*envelope)["page"].is_string())
      bridge_page = (*envelope)["page"].get<std::string>();
    call_name = (*envelope)["call"].get<std::string>();
    text = (*envelope)["message"].get<std::string>();
  } else {
    // Without the call's name there is no one to answer.
    diag("page API: a message without its call was dropped");
    return TRUE;
  }
  ReplyFn answer = [shell, call_name](Reply r) {
    deliver_to_page(shell, deliver_reply_script(call_name, reply_text(std::move(r))), {});
  };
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
        b.is_string() ? util::base64_decode(b.get<std::string>()) : std::nullopt;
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
    on_main_thread([shell = shell_] { start_clearing_web_data(shell, {}); });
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

}  // namespace korvel::desktop
