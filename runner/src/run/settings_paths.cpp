#include "run/settings_paths.h"

#include <array>
#include <optional>
#include <string>
#include <vector>

#include "platform/dirs.h"
#include "platform/file_names.h"
#include "platform/path_syntax.h"
#include "run/git_folder.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

// Each name is loaded from the folder a program works in (or from one of the
// folders above it up to the repository's root), so it counts wherever in
// the checkout it stands.
constexpr std::array<std::string_view, 22> kSettingsNames = {
    // Claude Code: settings.json and settings.local.json (hooks run at every
    // prompt and tool call, permission rules, a status line command, MCP
    // servers switched on), its commands, agents and skills.
    ".claude",
    // Claude Code's project MCP servers, started at the first prompt (Grok
    // reads the file too).
    ".mcp.json",
    // Codex: config.toml (MCP servers, the notify command, profiles).
    ".codex",
    // Cursor Agent: cli.json (permission rules), mcp.json, hooks.json, each
    // merged from the repository's root down to the working folder.
    ".cursor",
    // Grok: config.toml and settings.json (MCP servers, plugins, hooks,
    // permission rules).
    ".grok",
    // acpx, which runs OpenClaw: its project file names the command it starts
    // for an agent and the permissions it grants by itself.
    ".acpxrc.json",
    // Codex reads a project's ".agents" folder as its own (skills and the
    // instructions of the agents it starts).
    ".agents",
    // Muse Code: its folder, by the pattern of the others (what it loads from
    // a project is not documented where we could read it).
    ".muse",
    // direnv runs .envrc as a script on entering the folder, and loads .env
    // when told to; autoenv sources .env and .env.leave on entering and on
    // leaving; zsh-autoenv its own two files.
    ".envrc",
    ".env",
    // What a committed .envrc commonly loads in its turn ("source_env_if_exists
    // .envrc.local", "dotenv_if_exists .env.local", "use nix", "use flake"):
    // a script, variables, and nix expressions that build and run programs
    // (nix-shell takes default.nix when there is no shell.nix; a flake's lock
    // names the sources it builds).
    ".envrc.local",
    ".env.local",
    "shell.nix",
    "default.nix",
    "flake.nix",
    "flake.lock",
    ".env.leave",
    ".autoenv.zsh",
    ".autoenv_leave.zsh",
    // mise's folder of configurations (hooks run on entering, environment
    // scripts sourced); its file names are matched below.
    ".mise",
    // shadowenv's programs, evaluated at every prompt inside the folder.
    ".shadowenv.d",
    // mise's old name.
    ".rtx.toml",
};

// The name as the system takes it (see names_settings_file), in one case.
std::string taken_name(std::string_view name) {
  name = name.substr(0, name.find(':'));
  while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.remove_suffix(1);
  return platform::comparable_path_text(std::string(name));
}

bool equals_taken(std::string_view name, std::string_view listed) {
  return taken_name(name) == platform::comparable_path_text(std::string(listed));
}

// mise's configuration files: "mise.toml", ".mise.toml", the ".local" and
// per-environment ones ("mise.production.toml").
bool names_mise_file(std::string_view name) {
  const std::string n = util::ascii_lower(taken_name(name));
  return (n.starts_with("mise.") || n.starts_with(".mise.")) && n.ends_with(".toml");
}

bool components_name_settings(const std::vector<std::string>& parts) {
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (names_settings_file(parts[i])) return true;
    // mise also reads ".config/mise.toml", ".config/mise/..." and
    // "mise/config.toml".
    const std::string lower = util::ascii_lower(taken_name(parts[i]));
    if (i + 1 < parts.size()) {
      const std::string next = util::ascii_lower(taken_name(parts[i + 1]));
      if (lower == ".config" && next.starts_with("mise")) return true;
      if (lower == "mise" && next == "config.toml") return true;
    }
  }
  return false;
}

std::vector<std::string> components(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    std::string text = util::path_to_utf8(part);
    bool separators = true;
    for (char c : text) separators = separators && platform::is_path_separator(c);
    if (separators || text == ".") continue;
    out.push_back(std::move(text));
  }
  return out;
}

// The components of `path` after `root` when the one starts with the other
// (compared as the system compares names), else none.
std::optional<std::vector<std::string>> components_below(const fs::path& root,
                                                          const fs::path& path) {
  const std::vector<std::string> r = components(root);
  std::vector<std::string> p = components(path);
  if (r.empty() || p.size() < r.size()) return std::nullopt;
  for (std::size_t i = 0; i < r.size(); ++i) {
    if (platform::comparable_path_text(r[i]) != platform::comparable_path_text(p[i])) {
      return std::nullopt;
    }
  }
  p.erase(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(r.size()));
  return p;
}

}  // namespace

bool names_settings_file(std::string_view name) {
  for (std::string_view listed : kSettingsNames) {
    if (equals_taken(name, listed)) return true;
  }
  return names_mise_file(name);
}

bool path_names_settings(const fs::path& path) { return components_name_settings(components(path)); }

bool word_names_settings(std::string_view word) {
  const std::size_t eq = word.starts_with('-') ? word.find('=') : std::string_view::npos;
  if (eq != std::string_view::npos) word = word.substr(eq + 1);
  std::vector<std::string> parts;
  while (!word.empty()) {
    const std::size_t slash = word.find_first_of(platform::path_separators());
    std::string_view name = word.substr(0, slash);
    while (!name.empty() && (name.front() == '"' || name.front() == '\'')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '"' || name.back() == '\'')) name.remove_suffix(1);
    if (!name.empty()) parts.emplace_back(name);
    if (slash == std::string_view::npos) break;
    word.remove_prefix(slash + 1);
  }
  return components_name_settings(parts);
}

bool path_in_settings(const fs::path& root, const fs::path& path) {
  // The path as given: the part below the root (a folder above the checkout
  // may carry any name), or all of it when it does not start with the root.
  std::optional<std::vector<std::string>> given = components_below(root, path);
  if (!given) {
    if (std::optional<fs::path> canon_root = platform::final_path(root)) {
      given = components_below(*canon_root, path);
    }
  }
  if (components_name_settings(given ? *given : components(path))) return true;
  // Where it lands: a link in the tree may lead into such a folder.
  std::optional<fs::path> target = write_target(path);
  std::optional<fs::path> canon_root = platform::final_path(root);
  if (!target || !canon_root) return false;
  std::optional<std::vector<std::string>> landed = components_below(*canon_root, *target);
  return landed && components_name_settings(*landed);
}

}  // namespace korvel::run
