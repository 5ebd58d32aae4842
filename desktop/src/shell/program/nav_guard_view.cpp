#include "desktop/src/shell/program/shell.h"

#include <filesystem>
#include <fstream>

#include "desktop/src/shell/nav_guard.h"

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

}  // namespace korvel::desktop
