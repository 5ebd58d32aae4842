// The shell's permission catalogue: per namespace of the shell core and of the
// plugins that publish permissions, the permissions offered and the default
// set. The access policy is a selection from it; no check reads it at run time.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace korvel::desktop {

struct PermissionSet {
  std::string identifier;
  std::string description;
  std::vector<std::string> members{};  // stored order, not sorted
};

struct Permission {
  std::string identifier;
  std::vector<std::string> allow_commands = {};
  std::vector<std::string> deny_commands = {};
  std::optional<std::vector<nlohmann::json>> scope_allow = std::nullopt;
  std::optional<std::vector<nlohmann::json>> scope_deny = std::nullopt;
};

struct PermissionManifest {
  std::optional<PermissionSet> default_set;
  std::map<std::string, Permission> permissions;  // byte order of identifiers
  std::map<std::string, PermissionSet> permission_sets;
};

// Keyed by namespace ("core", "core:app", …, "updater"), in byte order.
using PermissionCatalogue = std::map<std::string, PermissionManifest>;

const PermissionCatalogue& permission_catalogue();

// The command ids a default set stands for, following members that name
// another namespace's set ("core:window:default"), as "plugin:<ns>|<command>"
// with a leading "core:" dropped from the namespace.
std::vector<std::string> expand_default_set(const PermissionCatalogue& catalogue,
                                            const std::string& ns);

}  // namespace korvel::desktop
