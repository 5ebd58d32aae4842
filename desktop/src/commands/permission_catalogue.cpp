/*
 * Turns a fixed table of namespaces into the permission catalogue and expands default sets into
 * command ids. build_catalogue makes one manifest per table entry, with an allow and a deny
 * permission for each command, and the result is built once and then shared read-only.
 * expand_default_set walks a catalogue from one namespace, follows references to other namespaces'
 * sets and collects the commands that the allow permissions name. The two halves meet in the
 * identifiers: a default member counts only if it equals a generated or extra identifier.
 */
#include "desktop/src/commands/permission_catalogue.h"

#include <string_view>

namespace korvel::desktop {
namespace {

// The views point at string literals, which live as long as the program; a view of a temporary
// string would dangle. Commands are spelled with underscores and default members with dashes, as
// in "emit_to" and "allow-emit-to".
struct NamespaceData {
  std::string_view key;
  std::vector<std::string_view> commands;
  std::vector<std::string_view> default_members;
};

// The published data: each namespace's commands and its default set. The
// allow-/deny- pair of every command follows from the command list.
const std::vector<NamespaceData>& namespace_data() {
  // A new command needs just its name in the command list to get both permissions. A default
  // member must match an identifier exactly, since expand_into passes over an unknown one without
  // an error. The order of default members is the order of the expanded ids.
  static const std::vector<NamespaceData> data = {
      {"core",
       {},
       {"core:path:default", "core:event:default", "core:window:default", "core:webview:default",
        "core:app:default", "core:image:default", "core:resources:default", "core:menu:default",
        "core:tray:default"}},
      {"core:app",
       {"app_hide", "app_show", "bundle_type", "default_window_icon",
        "fetch_data_store_identifiers", "identifier", "name", "register_listener",
        "remove_data_store", "remove_listener", "set_app_theme", "set_dock_visibility",
        "supports_multiple_windows", "version", "shell_version"},
       {"allow-version", "allow-name", "allow-shell-version", "allow-identifier",
        "allow-bundle-type", "allow-register-listener", "allow-remove-listener",
        "allow-supports-multiple-windows"}},
      {"core:event",
       {"emit", "emit_to", "listen", "unlisten"},
       {"allow-listen", "allow-unlisten", "allow-emit", "allow-emit-to"}},
      {"core:image",
       {"from_bytes", "from_path", "new", "rgba", "size"},
       {"allow-new", "allow-from-bytes", "allow-from-path", "allow-rgba", "allow-size"}},
      {"core:menu",
       {"append",
        "create_default",
        "get",
        "insert",
        "is_checked",
        "is_enabled",
        "items",
        "new",
        "popup",
        "prepend",
        "remove",
        "remove_at",
        "set_accelerator",
        "set_as_app_menu",
        "set_as_help_menu_for_nsapp",
        "set_as_window_menu",
        "set_as_windows_menu_for_nsapp",
        "set_checked",
        "set_enabled",
        "set_icon",
        "set_text",
        "text"},
       {"allow-new",
        "allow-append",
        "allow-prepend",
        "allow-insert",
        "allow-remove",
        "allow-remove-at",
        "allow-items",
        "allow-get",
        "allow-popup",
        "allow-create-default",
        "allow-set-as-app-menu",
        "allow-set-as-window-menu",
        "allow-text",
        "allow-set-text",
        "allow-is-enabled",
        "allow-set-enabled",
        "allow-set-accelerator",
        "allow-set-as-windows-menu-for-nsapp",
        "allow-set-as-help-menu-for-nsapp",
        "allow-is-checked",
        "allow-set-checked",
        "allow-set-icon"}},
      {"core:path",
       {"basename", "dirname", "extname", "is_absolute", "join", "normalize", "resolve",
        "resolve_directory"},
       {"allow-resolve-directory", "allow-resolve", "allow-normalize", "allow-join",
        "allow-dirname", "allow-extname", "allow-basename", "allow-is-absolute"}},
      {"core:resources", {"close"}, {"allow-close"}},
      {"core:tray",
       {"get_by_id", "new", "remove_by_id", "set_icon", "set_icon_as_template",
        "set_icon_with_as_template", "set_menu", "set_show_menu_on_left_click", "set_temp_dir_path",
        "set_title", "set_tooltip", "set_visible"},
       {"allow-new", "allow-get-by-id", "allow-remove-by-id", "allow-set-icon", "allow-set-menu",
        "allow-set-tooltip", "allow-set-title", "allow-set-visible", "allow-set-temp-dir-path",
        "allow-set-icon-as-template", "allow-set-icon-with-as-template",
        "allow-set-show-menu-on-left-click"}},
      {"core:webview",
       {"clear_all_browsing_data", "create_webview", "create_webview_window", "get_all_webviews",
        "internal_toggle_devtools", "print", "reparent", "set_webview_auto_resize",
        "set_webview_background_color", "set_webview_focus", "set_webview_position",
        "set_webview_size", "set_webview_zoom", "webview_close", "webview_hide", "webview_position",
        "webview_show", "webview_size"},
       {"allow-get-all-webviews", "allow-webview-position", "allow-webview-size",
        "allow-internal-toggle-devtools"}},
      {"core:window",
       {"activity_name",
        "available_monitors",
        "center",
        "close",
        "create",
        "current_monitor",
        "cursor_position",
        "destroy",
        "get_all_windows",
        "hide",
        "inner_position",
        "inner_size",
        "internal_toggle_maximize",
        "is_always_on_top",
        "is_closable",
        "is_decorated",
        "is_enabled",
        "is_focused",
        "is_fullscreen",
        "is_maximizable",
        "is_maximized",
        "is_minimizable",
        "is_minimized",
        "is_resizable",
        "is_visible",
        "maximize",
        "minimize",
        "monitor_from_point",
        "outer_position",
        "outer_size",
        "primary_monitor",
        "request_user_attention",
        "scale_factor",
        "scene_identifier",
        "set_always_on_bottom",
        "set_always_on_top",
        "set_background_color",
        "set_badge_count",
        "set_badge_label",
        "set_closable",
        "set_content_protected",
        "set_cursor_grab",
        "set_cursor_icon",
        "set_cursor_position",
        "set_cursor_visible",
        "set_decorations",
        "set_effects",
        "set_enabled",
        "set_focus",
        "set_focusable",
        "set_fullscreen",
        "set_icon",
        "set_ignore_cursor_events",
        "set_max_size",
        "set_maximizable",
        "set_min_size",
        "set_minimizable",
        "set_overlay_icon",
        "set_position",
        "set_progress_bar",
        "set_resizable",
        "set_shadow",
        "set_simple_fullscreen",
        "set_size",
        "set_size_constraints",
        "set_skip_taskbar",
        "set_theme",
        "set_title",
        "set_title_bar_style",
        "set_visible_on_all_workspaces",
        "show",
        "start_dragging",
        "start_resize_dragging",
        "theme",
        "title",
        "toggle_maximize",
        "unmaximize",
        "unminimize"},
       {"allow-get-all-windows",    "allow-scale-factor",
        "allow-inner-position",     "allow-outer-position",
        "allow-inner-size",         "allow-outer-size",
        "allow-is-fullscreen",      "allow-is-minimized",
        "allow-is-maximized",       "allow-is-focused",
        "allow-is-decorated",       "allow-is-resizable",
        "allow-is-maximizable",     "allow-is-minimizable",
        "allow-is-closable",        "allow-is-visible",
        "allow-is-enabled",         "allow-title",
        "allow-current-monitor",    "allow-primary-monitor",
        "allow-monitor-from-point", "allow-available-monitors",
        "allow-cursor-position",    "allow-theme",
        "allow-is-always-on-top",   "allow-activity-name",
        "allow-scene-identifier",   "allow-internal-toggle-maximize"}},
      {"deep-link",
       {"get_current", "is_registered", "register", "unregister"},
       {"allow-get-current"}},
      {"dialog", {"message", "open", "save"}, {"allow-message", "allow-save", "allow-open"}},
      {"opener",
       {"open_path", "open_url", "reveal_item_in_dir"},
       {"allow-open-url", "allow-reveal-item-in-dir", "allow-default-urls"}},
      {"updater",
       {"check", "download", "download_and_install", "install"},
       {"allow-check", "allow-download", "allow-install", "allow-download-and-install"}},
  };
  return data;
}

// Gives the identifier spelling of a command: "set_icon_as_template" becomes
// "set-icon-as-template". The permission keeps the underscore spelling in its command list, so
// nothing has to turn dashes back.
std::string dashed(std::string_view command) {
  std::string out(command);
  for (char& c : out)
    if (c == '_') c = '-';
  return out;
}

// Files a permission under its own identifier. If the identifier is already there, emplace keeps
// the first entry and drops the new one.
void add_permission(PermissionManifest& m, Permission p) {
  // Copied before p is moved from, so the key does not depend on what the move leaves behind.
  std::string id = p.identifier;
  m.permissions.emplace(std::move(id), std::move(p));
}

// The two permissions that dialog offers beside its command pairs: asking and
// confirming are message dialogs too.
void add_dialog_extras(PermissionManifest& m) {
  // No command is called ask or confirm: "allow-ask" and "allow-confirm" both name message, so
  // granting either one grants the same command as "allow-message".
  for (const char* word : {"ask", "confirm"}) {
    add_permission(m, {.identifier = std::string("allow-") + word, .allow_commands = {"message"}});
    add_permission(m, {.identifier = std::string("deny-") + word, .deny_commands = {"message"}});
  }
}

// Adds a permission that carries a URL scope and no commands. It is a default member of opener,
// yet expansion gets no id from it: the set yields "plugin:opener|open_url" and
// "plugin:opener|reveal_item_in_dir".
void add_opener_extras(PermissionManifest& m) {
  std::vector<nlohmann::json> urls;
  // Each pattern becomes a JSON object with one key, such as {"url": "tel:*"}.
  for (const char* u : {"mailto:*", "tel:*", "http://*", "https://*"}) urls.push_back({{"url", u}});
  add_permission(m, {.identifier = "allow-default-urls", .scope_allow = std::move(urls)});
}

PermissionCatalogue build_catalogue() {
  PermissionCatalogue out;
  for (const NamespaceData& ns : namespace_data()) {
    PermissionManifest m;
    // Each namespace gets a default set, even "core", which has no commands and whose members all
    // point to other sets.
    PermissionSet set{.identifier = "default", .description = ""};
    // Members are copied in table order and not checked against the permissions here.
    for (std::string_view member : ns.default_members) set.members.emplace_back(member);
    m.default_set = std::move(set);
    for (std::string_view command : ns.commands) {
      // For "is_absolute" the pair is "allow-is-absolute", which lists the command as allowed, and
      // "deny-is-absolute", which lists it as denied.
      add_permission(
          m, {.identifier = "allow-" + dashed(command), .allow_commands = {std::string(command)}});
      add_permission(
          m, {.identifier = "deny-" + dashed(command), .deny_commands = {std::string(command)}});
    }
    // The extras come after the command pairs, so on a clash of identifiers the pair would stay
    // and the extra be dropped.
    if (ns.key == "dialog") add_dialog_extras(m);
    if (ns.key == "opener") add_opener_extras(m);
    out.emplace(std::string(ns.key), std::move(m));
  }
  return out;
}

// Builds the id under which a command is called: "core:window" and "title" give
// "plugin:window|title", while "dialog" and "open" give "plugin:dialog|open".
std::string plugin_id(std::string_view ns, std::string_view command) {
  // Five is the length of "core:". Plain "core" has no colon and is left as it is.
  if (ns.starts_with("core:")) ns.remove_prefix(5);
  std::string id = "plugin:";
  id.append(ns).append("|").append(command);
  return id;
}

// Appends ids to out depth first, in member order, and removes no duplicates, so a command reached
// by two members is listed twice.
void expand_into(const PermissionCatalogue& catalogue, const std::string& ns,
                 std::vector<std::string>& out, int depth) {
  auto it = catalogue.find(ns);
  // An unknown namespace or one without a default set adds nothing and is no error. The depth
  // limit ends the recursion if sets refer to each other in a circle; the built-in table needs
  // depth 1, from "core" to sets such as "core:path".
  if (it == catalogue.end() || !it->second.default_set || depth > 4) return;
  for (const std::string& member : it->second.default_set->members) {
    // "core:window:default" names another namespace's set; a bare identifier
    // names a permission of this namespace.
    auto colon = member.rfind(':');
    // The split is at the last colon because the namespace may hold one itself:
    // "core:window:default" gives "core:window" and "default".
    if (colon != std::string::npos) {
      std::string other = member.substr(0, colon);
      // A member with a colon but another ending than "default" is skipped, not looked up.
      if (member.substr(colon + 1) == "default") expand_into(catalogue, other, out, depth + 1);
      continue;
    }
    auto p = it->second.permissions.find(member);
    if (p == it->second.permissions.end()) continue;
    // A deny permission has no allowed commands, so as a member it would add nothing, and it would
    // not take away an id added by another member.
    for (const std::string& command : p->second.allow_commands)
      out.push_back(plugin_id(ns, command));
  }
}

}  // namespace

// Built on the first call; the language makes that initialisation happen once even with several
// threads. The reference stays valid until the program's static objects are destroyed.
const PermissionCatalogue& permission_catalogue() {
  static const PermissionCatalogue catalogue = build_catalogue();
  return catalogue;
}

// For "core:event" the result is the ids of listen, unlisten, emit and emit_to, in that order,
// each starting with "plugin:event|". An unknown namespace gives an empty list.
std::vector<std::string> expand_default_set(const PermissionCatalogue& catalogue,
                                            const std::string& ns) {
  std::vector<std::string> out;
  expand_into(catalogue, ns, out, 0);
  return out;
}

}  // namespace korvel::desktop
