/*
 * Turns deep links into navigations of the main window. on_second_instance picks a link out of the
 * new start's arguments, stores it, emits it as an event and passes it to handle_deep_link, which
 * checks each link, shows the window and loads the target. A link that fails a check is logged and
 * skipped, and the next one is still tried.
 */
#include "desktop/src/shell/deep_link.h"
#include "desktop/src/shell/program/shell.h"

namespace korvel::desktop {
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
    // Shown before the target is worked out, so a link without its code or state still brings up
    // the window.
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
  } else {
    // Said, rather than dropped unseen.
    for (const std::string& line : untaken_argument_lines(args, shell->schemes)) diag(line);
  }
  show_main_window(shell);
}

}  // namespace korvel::desktop
