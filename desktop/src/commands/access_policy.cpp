/*
 * Decides whether a page may call a command by matching the caller against tables of entries keyed
 * by command id. A match has two parts: the context (a local page, or a remote page whose URL fits
 * the entry) and then the label of the window or web view. Denials are consulted before grants.
 * The program's own table is filled from the core default set plus three ids named by hand, each
 * bound to the local page of window "main".
 */
#include "desktop/src/commands/access_policy.h"

#include <algorithm>

#include "desktop/src/commands/permission_catalogue.h"

namespace korvel::desktop {
namespace {

bool any_glob(const std::vector<std::string>& globs, std::string_view label) {
  return std::any_of(globs.begin(), globs.end(),
                     [&](const std::string& g) { return glob_match(g, label); });
}

bool context_matches(const AccessEntry& e, const Caller& caller) {
  if (e.local) return caller.local;
  return !caller.local && glob_match(e.remote_url_glob, caller.page_url);
}

// One fitting label from either list is enough. An entry whose lists are both empty grants
// nothing, because any_of over an empty list is false.
bool entry_matches(const AccessEntry& e, const Caller& caller) {
  if (!context_matches(e, caller)) return false;
  return any_glob(e.webview_globs, caller.webview_label) ||
         any_glob(e.window_globs, caller.window_label);
}

}  // namespace

bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative match with one backtrack point: linear in practice, no recursion.
  std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
  while (t < text.size()) {
    if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
      ++p;
      ++t;
    } else if (p < pattern.size() && pattern[p] == '*') {
      // The star first stands for an empty run. On a later mismatch that run grows by one byte
      // from `mark`: with `a*b*c` on `axxbyyc` the first star grows over both x until b fits, then
      // the second grows over both y.
      star = p++;
      mark = t;
    } else if (star != std::string_view::npos) {
      p = star + 1;
      t = ++mark;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool AccessPolicy::needs_check(std::string_view id, const Caller& caller) const {
  return id.starts_with("plugin:") || app_manifest || !caller.local;
}

std::optional<std::vector<AccessEntry>> AccessPolicy::resolve(std::string_view id,
                                                              const Caller& caller) const {
  // A denial is compared by context alone. Its window and web view globs are not consulted, so it
  // holds for every window.
  if (auto d = denied.find(id); d != denied.end()) {
    for (const AccessEntry& e : d->second)
      if (context_matches(e, caller)) return std::nullopt;
  }
  auto a = allowed.find(id);
  if (a == allowed.end()) return std::nullopt;
  std::vector<AccessEntry> kept;
  for (const AccessEntry& e : a->second)
    if (entry_matches(e, caller)) kept.push_back(e);
  if (kept.empty()) return std::nullopt;
  return kept;
}

AccessPolicy build_access_policy() {
  const PermissionCatalogue& catalogue = permission_catalogue();
  std::vector<std::string> ids = expand_default_set(catalogue, "core");
  // Of the plugins outside the core only these are granted: a message dialog,
  // and the update check with its one-step install.
  for (const char* id :
       {"plugin:dialog|message", "plugin:updater|check", "plugin:updater|download_and_install"})
    ids.emplace_back(id);
  AccessPolicy policy;
  for (std::string& id : ids) {
    AccessEntry entry{.local = true, .window_globs = {"main"}};
    policy.allowed[std::move(id)] = {std::move(entry)};
  }
  return policy;
}

}  // namespace korvel::desktop
