// Which of the shell's plugin commands a page may call, and from where.
//
// The policy is fixed when the program is built: it grants the commands of the
// core default permission sets, `message` of the dialog plugin and `check` and
// `download_and_install` of the updater, each to the page of window "main"
// while that page is local. Nothing is denied explicitly and nothing carries a
// scope. The desktop's own commands are not checked when the page is local; a
// page that is not local can call nothing.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/commands/command_table.h"

namespace korvel::desktop {

struct AccessEntry {
  bool local = true;            // local pages only; otherwise pages whose URL matches
  std::string remote_url_glob{};  // used when !local
  std::vector<std::string> window_globs{};
  std::vector<std::string> webview_globs{};
  std::optional<std::uint64_t> scope_key{};

  bool operator==(const AccessEntry&) const = default;
};

using AccessTable = std::map<std::string, std::vector<AccessEntry>, std::less<>>;

class AccessPolicy {
 public:
  AccessTable allowed;
  AccessTable denied;
  // Whether the desktop's own commands are checked too (never, here).
  bool app_manifest = false;

  // Whether `id` from `caller` is checked at all: plugin commands ("plugin:"
  // prefix), everything when the manifest flag is set, and every call of a page
  // that is not local.
  bool needs_check(std::string_view id, const Caller& caller) const;

  // The entries that grant `id` to `caller`, in table order; none when a
  // matching denial exists or nothing grants it.
  std::optional<std::vector<AccessEntry>> resolve(std::string_view id, const Caller& caller) const;
};

// The program's policy, derived from the permission catalogue.
AccessPolicy build_access_policy();

// Whole-text, case-sensitive glob match with `*` (any run) and `?` (one byte).
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace korvel::desktop
