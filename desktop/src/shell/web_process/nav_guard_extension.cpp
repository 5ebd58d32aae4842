// The navigation guard's first line, in the web process: the main frame's
// document request for a server page is stopped before it is sent, so the
// server never sees it (nor the session cookie it would carry). The shell is
// told, writes the blocked line and bounces the window to the bundle.
//
// The shell's own navigation decision cannot do this: WebKit asks it about
// every frame's navigations without saying which frame, and a sub-frame may
// show what its page put there. Here the page's active address tells the main
// frame's document from everything else: WebKit sets it to the address the
// main frame is about to load before that load's request goes out, and a
// redirect's response is for the address the page holds while it is still
// provisional.
#include "desktop/src/shell/web_process/nav_guard_extension.h"

#include <webkit2/webkit-web-extension.h>

#include <cstdio>
#include <optional>
#include <string>

#include "desktop/src/shell/app_config.h"
#include "desktop/src/shell/nav_guard.h"

namespace {

using korvel::desktop::AppConfig;

std::optional<AppConfig> g_config;  // set once, when the web process loads the module

bool is_main_document(WebKitWebPage* page, WebKitURIRequest* request,
                      WebKitURIResponse* redirected) {
  const char* page_uri = webkit_web_page_get_uri(page);
  if (page_uri == nullptr) return false;
  if (g_strcmp0(webkit_uri_request_get_uri(request), page_uri) == 0) return true;
  return redirected != nullptr && g_strcmp0(webkit_uri_response_get_uri(redirected), page_uri) == 0;
}

gboolean on_send_request(WebKitWebPage* page, WebKitURIRequest* request,
                         WebKitURIResponse* redirected, gpointer) {
  if (!g_config || !is_main_document(page, request, redirected)) return FALSE;
  const char* uri = webkit_uri_request_get_uri(request);
  std::optional<std::string> target = korvel::desktop::classify_navigation_url(uri, *g_config);
  if (!target) return FALSE;
  // The exchange's own redirect back to the page the sign-in started on is
  // the happy path of every sign-in, told apart so it is not logged as a fault.
  const bool sign_in_return =
      redirected != nullptr &&
      korvel::desktop::is_sign_in_exchange(webkit_uri_response_get_uri(redirected), *g_config);
  webkit_web_page_send_message_to_view(
      page,
      webkit_user_message_new(korvel::desktop::kNavBlockedMessage,
                              g_variant_new("(ssb)", uri, target->c_str(), sign_in_return)),
      nullptr, nullptr, nullptr);
  return TRUE;  // the request is not sent
}

void on_page_created(WebKitWebExtension*, WebKitWebPage* page, gpointer) {
  g_signal_connect(page, "send-request", G_CALLBACK(on_send_request), nullptr);
}

}  // namespace

// The shell hands over its server URL and application origin, as text.
extern "C" G_MODULE_EXPORT void webkit_web_extension_initialize_with_user_data(
    WebKitWebExtension* extension, const GVariant* user_data) {
  const char* server = nullptr;
  const char* origin = nullptr;
  if (user_data == nullptr ||
      !g_variant_is_of_type(const_cast<GVariant*>(user_data), G_VARIANT_TYPE("(ss)"))) {
    std::fprintf(stderr, "nav: the web process got no guard settings\n");
    return;
  }
  g_variant_get(const_cast<GVariant*>(user_data), "(&s&s)", &server, &origin);
  auto config = korvel::desktop::make_app_config(
      {.server_url = server, .api_url = server, .app_origin = origin});
  if (!config.ok()) {
    std::fprintf(stderr, "nav: the web process guard's settings: %s\n",
                 config.error().full().c_str());
    return;
  }
  g_config = std::move(config).value();
  g_signal_connect(extension, "page-created", G_CALLBACK(on_page_created), nullptr);
}
