/*
 * Checks the program's policy, the matching rules under it and the permission catalogue it is
 * built from. The first tests take the built policy and probe it from both sides: what it grants,
 * and what it must refuse even to the main page. A later test fills a policy by hand, since the
 * built one has no denials and no remote entries to exercise. The catalogue test pins names and
 * counts, so a change in the permission data shows up here before it silently alters the grants.
 */
#include "desktop/src/commands/access_policy.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/commands/permission_catalogue.h"

namespace korvel::desktop {
namespace {

// Whatever the table grants, it grants to the main window's local page alone:
// no remote page, no other window or web view, no scope.
TEST(AccessPolicy, EveryGrantIsTheLocalMainPagesAlone) {
  AccessPolicy policy = build_access_policy();
  ASSERT_FALSE(policy.allowed.empty());
  // Entries are compared with the defaulted operator==, so the fields left alone here count too: a
  // remote URL glob, a web view glob or a scope key on a grant would fail the comparison.
  AccessEntry main_page_only;
  main_page_only.local = true;
  main_page_only.window_globs = {"main"};
  for (const auto& [id, entries] : policy.allowed) {
    // Exactly one entry is required before entries[0] is read. A second entry under the same id
    // would be another way to be granted the command.
    ASSERT_EQ(entries.size(), 1u) << id;
    EXPECT_EQ(entries[0], main_page_only) << id;
    // With this prefix needs_check() is true whoever calls, so no id in the table is one that
    // skips the check for a local page.
    EXPECT_TRUE(id.starts_with("plugin:")) << id;
  }
  EXPECT_TRUE(policy.denied.empty());
  EXPECT_FALSE(policy.app_manifest);
}

// What the page must never reach, even as the local page of the main window:
// files, programs, the network beside the bridge, the system's opener, the
// deep-link registration, other windows and web views, the window's own
// state, and the updater's steps one by one (its signature check is in the
// combined step).
TEST(AccessPolicy, RefusesWhatReachesBeyondThePage) {
  AccessPolicy policy = build_access_policy();
  // This caller fits the window glob and the context of the grants, so a refusal below can only
  // come from the id having no entry.
  const Caller main_page{.window_label = "main",
                         .webview_label = "main",
                         .local = true,
                         .page_url = "korvel-app://localhost/index.html"};
  const char* refused[] = {
      "plugin:fs|read_file",          "plugin:fs|write_file",
      "plugin:fs|remove",             "plugin:shell|execute",
      "plugin:shell|spawn",           "plugin:shell|open",
      "plugin:process|exit",          "plugin:process|restart",
      "plugin:http|fetch",            "plugin:opener|open_url",
      "plugin:opener|open_path",      "plugin:opener|reveal_item_in_dir",
      "plugin:deep-link|register",    "plugin:deep-link|unregister",
      "plugin:deep-link|get_current", "plugin:dialog|open",
      "plugin:dialog|save",           "plugin:clipboard-manager|read_text",
      "plugin:notification|notify",   "plugin:global-shortcut|register",
      "plugin:window|create",         "plugin:window|close",
      "plugin:window|destroy",        "plugin:window|hide",
      "plugin:window|show",           "plugin:window|set_title",
      "plugin:window|set_size",       "plugin:window|set_position",
      "plugin:window|set_fullscreen", "plugin:window|set_always_on_top",
      "plugin:window|set_ignore_cursor_events",
      "plugin:webview|create_webview", "plugin:webview|create_webview_window",
      "plugin:webview|set_webview_size", "plugin:webview|set_webview_position",
      "plugin:webview|webview_close",  "plugin:webview|clear_all_browsing_data",
      "plugin:updater|download",      "plugin:updater|install",
      "plugin:app|set_app_theme",     "plugin:app|app_hide",
  };
  for (const char* id : refused) {
    // Both answers matter, because invoke() refuses only when a check is needed and nothing
    // resolves. An unresolved id that needed no check would still run.
    EXPECT_TRUE(policy.needs_check(id, main_page)) << id;
    EXPECT_FALSE(policy.resolve(id, main_page).has_value()) << id;
  }
}

TEST(AccessPolicy, ResolvesByIdentifierWindowAndOrigin) {
  AccessPolicy policy = build_access_policy();
  struct Case {
    std::string id;
    std::string window;
    bool local;
    bool checked;
    bool granted;
  };
  // Ids are exact map keys, so a change of case, an empty command or a missing `|` finds no entry.
  // Labels go through glob_match, but the pattern `main` has no wildcard, so `Main` and `main2`
  // fail as well.
  const Case cases[] = {
      {"plugin:window|title", "main", true, true, true},
      {"plugin:window|title", "Main", true, true, false},
      {"plugin:window|title", "main2", true, true, false},
      {"plugin:window|title", "main", false, true, false},  // every entry is local
      {"plugin:dialog|message", "main", true, true, true},
      {"plugin:dialog|open", "main", true, true, false},
      {"plugin:dialog|save", "main", true, true, false},
      {"plugin:updater|download_and_install", "main", true, true, true},
      {"plugin:updater|download", "main", true, true, false},
      {"plugin:updater|install", "main", true, true, false},
      {"plugin:opener|open_url", "main", true, true, false},
      {"plugin:deep-link|get_current", "main", true, true, false},
      {"plugin:deep-link|register", "main", true, true, false},
      {"plugin:window|set_title", "main", true, true, false},
      {"plugin:Window|title", "main", true, true, false},
      {"plugin:window|", "main", true, true, false},
      {"plugin:window", "main", true, true, false},
      {"plugin:event|listen", "main", true, true, true},
      // Desktop commands: unchecked from a local page, refused from a remote one.
      {"chat_send", "main", true, false, false},
      {"chat_send", "main", false, true, false},
      {"chat_send", "other", true, false, false},
  };
  for (const Case& c : cases) {
    // The URL differs between the two kinds of caller, but the built policy has local entries
    // only, and for those context_matches() returns the `local` flag without reading the URL.
    Caller caller{.window_label = c.window,
                  .webview_label = c.window,
                  .local = c.local,
                  .page_url = c.local ? "korvel://localhost/" : "https://evil.example/"};
    EXPECT_EQ(policy.needs_check(c.id, caller), c.checked) << c.id << " " << c.window;
    // For chat_send `granted` is false even from the local page: resolve() finds no entry for it.
    // The call still goes through in invoke(), because needs_check() is false there and resolve()
    // is then not asked.
    EXPECT_EQ(policy.resolve(c.id, caller).has_value(), c.granted)
        << c.id << " " << c.window << " " << c.local;
  }
}

TEST(AccessPolicy, DenialAndRemoteEntriesFollowTheirContext) {
  AccessPolicy policy;
  // The two entries differ in context and in which label they look at: the first needs a remote
  // URL and a window label, the second a local page and a web view label of two bytes starting
  // with v.
  policy.allowed["plugin:x|y"] = {
      AccessEntry{
          .local = false, .remote_url_glob = "https://ok.example/*", .window_globs = {"w*"}},
      AccessEntry{.local = true, .webview_globs = {"v?"}}};
  Caller remote{.window_label = "win",
                .webview_label = "zz",
                .local = false,
                .page_url = "https://ok.example/a"};
  auto r = policy.resolve("plugin:x|y", remote);
  ASSERT_TRUE(r.has_value());
  // Only the first entry is kept: `win` fits `w*` and the URL fits its glob. The second drops out
  // because the caller is not local, before its label `zz` is looked at.
  EXPECT_EQ(r->size(), 1u);
  EXPECT_FALSE((*r)[0].local);
  // Now neither entry fits: the URL glob fails for the first, and the second still wants a local
  // page.
  remote.page_url = "https://other.example/a";
  EXPECT_FALSE(policy.resolve("plugin:x|y", remote));
  // The window label `nope` fits nothing, so the grant rests on the web view label alone: `v1`
  // fits `v?`.
  Caller local{.window_label = "nope", .webview_label = "v1", .local = true};
  EXPECT_TRUE(policy.resolve("plugin:x|y", local));
  // The denial names no window and no web view, yet it must still win over the grant, since
  // resolve() compares denials by context only.
  policy.denied["plugin:x|y"] = {AccessEntry{.local = true}};
  EXPECT_FALSE(policy.resolve("plugin:x|y", local));
  // The local denial leaves remote callers alone. The URL ends right after the slash, so the star
  // in the entry's glob has to match an empty run.
  EXPECT_TRUE(policy.resolve(
      "plugin:x|y",
      Caller{.window_label = "win", .local = false, .page_url = "https://ok.example/"}));
}

TEST(GlobMatch, MatchesWholeLabelsCaseSensitively) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The pattern has to use up the whole text and the text the whole pattern. `m?in` fails on `min`
  // because `?` takes the i and the next i then meets n; `a*b*c` fails on `axxbyy` because c is
  // left over at the end. `*` fits the empty text since trailing stars are skipped.
  const Case cases[] = {
      {"main", "main", true},     {"main", "Main", false},   {"main", "main2", false},
      {"main", "", false},        {"m*", "main", true},      {"*n", "main", true},
      {"m?in", "main", true},     {"m?in", "min", false},    {"*", "", true},
      {"a*b*c", "axxbyyc", true}, {"a*b*c", "axxbyy", false}};
  for (const Case& c : cases)
    EXPECT_EQ(glob_match(c.pattern, c.text), c.match) << c.pattern << " " << c.text;
}

TEST(PermissionCatalogue, NamespacesPermissionsAndDefaultSets) {
  const PermissionCatalogue& cat = permission_catalogue();
  std::vector<std::string> keys;
  for (const auto& [k, m] : cat) keys.push_back(k);
  EXPECT_EQ(keys,
            (std::vector<std::string>{"core", "core:app", "core:event", "core:image", "core:menu",
                                      "core:path", "core:resources", "core:tray", "core:webview",
                                      "core:window", "deep-link", "dialog", "opener", "updater"}));
  const std::map<std::string, std::size_t> counts = {
      {"core", 0},          {"core:app", 30},     {"core:event", 8},     {"core:image", 10},
      {"core:menu", 44},    {"core:path", 16},    {"core:resources", 2}, {"core:tray", 24},
      {"core:webview", 36}, {"core:window", 156}, {"deep-link", 8},      {"dialog", 10},
      {"opener", 7},        {"updater", 8}};
  std::size_t total = 0;
  for (const auto& [k, m] : cat) {
    // counts.at() throws for a module that is not listed above, so a new module needs a count here
    // as well as a name in the list of keys.
    EXPECT_EQ(m.permissions.size(), counts.at(k)) << k;
    total += m.permissions.size();
    ASSERT_TRUE(m.default_set.has_value()) << k;
    EXPECT_EQ(m.default_set->identifier, "default");
    EXPECT_TRUE(m.permission_sets.empty());
    // The map key repeats the identifier stored in the permission, and the two must agree for a
    // lookup by name to return the permission that was asked for.
    for (const auto& [id, p] : m.permissions) EXPECT_EQ(id, p.identifier);
  }
  EXPECT_EQ(total, 359u);
  // The updater's own default set holds the separate download and install steps.
  // build_access_policy() therefore does not expand it but names check and download_and_install
  // itself; expanding it would grant the single steps too.
  EXPECT_EQ(cat.at("updater").default_set->members,
            (std::vector<std::string>{"allow-check", "allow-download", "allow-install",
                                      "allow-download-and-install"}));
  // These 92 ids are the whole grant from the core sets; the policy adds its three named ones to
  // them.
  EXPECT_EQ(expand_default_set(cat, "core").size(), 92u);

  // Permission identifiers are written with hyphens and commands with underscores, so an
  // identifier cannot serve as a command name; the command has to be read from the permission's
  // lists.
  const Permission& is_abs = cat.at("core:path").permissions.at("allow-is-absolute");
  EXPECT_EQ(is_abs.allow_commands, std::vector<std::string>{"is_absolute"});
  EXPECT_EQ(cat.at("core:window").permissions.at("deny-set-icon").deny_commands,
            std::vector<std::string>{"set_icon"});
  // Neither confirm nor ask is a command of its own: both permissions point at `message`. Granting
  // `plugin:dialog|message` therefore covers them as well.
  EXPECT_EQ(cat.at("dialog").permissions.at("allow-confirm").allow_commands,
            std::vector<std::string>{"message"});
  EXPECT_EQ(cat.at("dialog").permissions.at("deny-ask").deny_commands,
            std::vector<std::string>{"message"});
  // This permission names no command and carries only a scope, so code that walks permissions must
  // cope with an empty command list.
  const Permission& urls = cat.at("opener").permissions.at("allow-default-urls");
  EXPECT_TRUE(urls.allow_commands.empty());
  EXPECT_FALSE(urls.scope_deny.has_value());
  ASSERT_TRUE(urls.scope_allow.has_value());
  std::vector<std::string> patterns;
  for (const auto& v : *urls.scope_allow) patterns.push_back(v.at("url").get<std::string>());
  EXPECT_EQ(patterns, (std::vector<std::string>{"mailto:*", "tel:*", "http://*", "https://*"}));
}

}  // namespace
}  // namespace korvel::desktop
