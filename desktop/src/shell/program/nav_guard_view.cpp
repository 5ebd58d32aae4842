#include <fmt/format.h>

#include <filesystem>
#include <fstream>

#include "desktop/src/shell/deep_link.h"
#include "desktop/src/shell/nav_guard.h"
#include "desktop/src/shell/program/shell.h"
#include "desktop/src/shell/web_process/nav_guard_extension.h"

namespace korvel::desktop {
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
// there. WebKit's navigation decision does not say which frame a navigation
// is for, so the main frame's requests are judged in the web process before
// they are sent (web_process/nav_guard_extension.cpp, reported through
// on_web_process_message). Here, where WebKit speaks of the main frame alone,
// its main resource's response is checked as well: a server page that got
// that far (the web process's part is missing) is not shown.
// The exchange's refusal of a sign-in code (spent, expired, mistyped) is the
// server's JSON, not a page for a person: the window shows the bundle's
// sign-in card with what went wrong instead, as it does for an error the
// browser sign-in sent back.
std::optional<std::string> refused_sign_in_card(Shell* shell, const char* uri,
                                                WebKitResponsePolicyDecision* decision) {
  if (!is_sign_in_exchange(uri, shell->config)) return std::nullopt;
  const guint status =
      webkit_uri_response_get_status_code(webkit_response_policy_decision_get_response(decision));
  if (status < 400) return std::nullopt;
  return deep_link_target(CallbackParams{.code = std::nullopt,
                                         .state = std::nullopt,
                                         .error = "sign_in_refused",
                                         .error_description = sign_in_refusal_text(status)},
                          shell->config);
}

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer data) {
  auto* shell = static_cast<Shell*>(data);
  if (type != WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
  auto* response = WEBKIT_RESPONSE_POLICY_DECISION(decision);
  if (!webkit_response_policy_decision_is_main_frame_main_resource(response)) return FALSE;
  const char* uri =
      webkit_uri_request_get_uri(webkit_response_policy_decision_get_request(response));
  if (uri == nullptr) return FALSE;
  if (std::optional<std::string> card = refused_sign_in_card(shell, uri, response)) {
    diag(fmt::format("nav: the sign-in exchange answered {}, showing the sign-in card",
                     webkit_uri_response_get_status_code(
                         webkit_response_policy_decision_get_response(response))));
    webkit_policy_decision_ignore(decision);
    bounce_main_frame(shell, *card);
    return TRUE;
  }
  std::optional<std::string> target = classify_navigation_url(uri, shell->config);
  if (!target) return FALSE;
  webkit_policy_decision_ignore(decision);
  bounce_main_frame(shell, *target);
  return TRUE;
}

// A main-frame load bound for a server page is sent to the bundle before
// anything of it is shown.
void guard_main_load(Shell* shell, WebKitWebView* view) {
  // The web process has judged this load's request before it went out.
  if (shell->web_process_guard) return;
  const char* uri = webkit_web_view_get_uri(view);
  if (uri == nullptr) return;
  std::optional<std::string> target = classify_navigation_url(uri, shell->config);
  if (!target) return;
  diag(fmt::format("nav: blocked server host navigation to {}, bouncing to bundle", uri));
  bounce_main_frame(shell, *target);
}

void write_probe(Shell* shell, WebKitWebView* view);

// The web process stopped a main-frame request for a server page.
gboolean on_web_process_message(WebKitWebView*, WebKitUserMessage* message, gpointer data) {
  if (g_strcmp0(webkit_user_message_get_name(message), kNavBlockedMessage) != 0) return FALSE;
  GVariant* params = webkit_user_message_get_parameters(message);
  if (params == nullptr || !g_variant_is_of_type(params, G_VARIANT_TYPE("(ssb)"))) return TRUE;
  const char* uri = nullptr;
  const char* target = nullptr;
  gboolean sign_in_return = FALSE;
  g_variant_get(params, "(&s&sb)", &uri, &target, &sign_in_return);
  auto* shell = static_cast<Shell*>(data);
  if (sign_in_return)
    diag(fmt::format("nav: sign-in returns to {}", target));
  else
    diag(fmt::format("nav: blocked server host navigation to {}, bouncing to bundle", uri));
  bounce_main_frame(shell, target);
  return TRUE;
}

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

}  // namespace korvel::desktop
