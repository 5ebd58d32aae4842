#include "workspace/git_guard.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "util/path_text.h"
#include "util/uuid.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

// An empty folder only this process knows the name of, read-only, for
// core.hooksPath: git finds no hook there. Made once per process; where no
// folder can be made, a path below a file stands in (it can hold nothing).
// Removed again when the process ends (a killed daemon leaves one empty
// folder behind).
struct OwnFolder {
  std::string path;
  bool made = false;
  ~OwnFolder() {
    if (!made) return;
    std::error_code ec;
    fs::remove(util::path_from_utf8(path), ec);
  }
};

const std::string& empty_hooks_dir() {
  static const OwnFolder folder = []() -> OwnFolder {
    std::error_code ec;
    fs::path base = fs::temp_directory_path(ec);
    if (!ec) {
      fs::path made = base / ("korvel-no-hooks-" + util::Uuid::new_v4().to_string());
      if (fs::create_directory(made, ec) && !ec) {
        fs::permissions(made, fs::perms::owner_read | fs::perms::owner_exec, ec);
        return {util::path_to_utf8(made), true};
      }
    }
#ifdef _WIN32
    return {"NUL\\no-hooks", false};
#else
    return {"/dev/null/no-hooks", false};
#endif
  }();
  return folder.path;
}

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

// A text as one word of a POSIX shell command line.
std::string shell_word(std::string_view text) {
  std::string out = "'";
  for (char c : text) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out += "'";
  return out;
}

// The subcommand of an argument list: the first word after the options git
// takes before it ("-c key=value", "-C dir" and flags).
std::string_view subcommand(const std::vector<std::string>& args, std::size_t* at = nullptr) {
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "-c" || a == "-C") {
      ++i;
      continue;
    }
    if (a.starts_with("-")) continue;
    if (at) *at = i;
    return a;
  }
  return {};
}

struct ScanEntry {
  std::string scope;
  std::string key;
  std::string value;
};

std::vector<ScanEntry> parse_scan(std::string_view out) {
  // "scope\0key\nvalue\0" per entry; a key set without "=" has no "\nvalue".
  std::vector<ScanEntry> entries;
  std::size_t pos = 0;
  auto field = [&](std::string_view& f) {
    std::size_t end = out.find('\0', pos);
    if (end == std::string_view::npos) return false;
    f = out.substr(pos, end - pos);
    pos = end + 1;
    return true;
  };
  for (;;) {
    std::string_view scope, item;
    if (!field(scope) || !field(item)) break;
    ScanEntry e{std::string(scope), {}, {}};
    std::size_t nl = item.find('\n');
    e.key = std::string(item.substr(0, nl));
    if (nl != std::string_view::npos) e.value = std::string(item.substr(nl + 1));
    entries.push_back(std::move(e));
  }
  return entries;
}

bool user_scope(std::string_view scope) { return scope == "system" || scope == "global"; }
bool repository_scope(std::string_view scope) { return scope == "local" || scope == "worktree"; }

// "credential.helper" or "credential.<url>.helper".
bool is_credential_helper(std::string_view key) {
  return key.starts_with("credential.") && key.ends_with(".helper");
}

bool is_driver_key(std::string_view key) {
  auto ends = [&](std::string_view s) { return key.ends_with(s); };
  if (key.starts_with("filter.")) return ends(".clean") || ends(".smudge") || ends(".process");
  if (key.starts_with("diff.")) return ends(".textconv") || ends(".command");
  if (key.starts_with("merge.")) return ends(".driver");
  return false;
}

}  // namespace

std::vector<GitSetting> baseline_git_settings() {
  return {
      {"core.fsmonitor", "false"},
      {"core.hooksPath", empty_hooks_dir()},
      {"protocol.ext.allow", "never"},
      // A commit of ours is never signed: the signing program is whatever
      // gpg.program names.
      {"commit.gpgSign", "false"},
      {"push.gpgSign", "false"},
  };
}

bool git_command_needs_config_scan(const std::vector<std::string>& args) {
  std::size_t at = 0;
  const std::string_view sub = subcommand(args, &at);
  static const std::set<std::string_view> kTouchesFilesOrRemotes = {
      "add",         "am",          "apply",     "bisect",
      "checkout",    "cherry-pick", "commit",    "diff",
      "fetch",       "log",         "ls-remote", "merge",
      "mv",          "pull",        "push",      "read-tree",
      "rebase",      "remote",      "reset",     "restore",
      "revert",      "rm",          "show",      "stash",
      "status",      "submodule",   "switch",    "checkout-index",
      "update-index"};
  if (sub == "worktree") {
    const std::string_view verb = at + 1 < args.size() ? std::string_view(args[at + 1]) : "";
    return verb == "add" || verb == "remove" || verb == "move" || verb == "repair";
  }
  return kTouchesFilesOrRemotes.count(sub) != 0;
}

std::vector<std::string> git_config_scan_args() {
  return {"config", "--show-scope", "--null", "--get-regexp",
          "^(filter\\..+\\.(clean|smudge|process)|diff\\..+\\.(textconv|command)|merge\\..+\\."
          "driver|credential\\..*helper|core\\.(sshcommand|askpass|gitproxy)|remote\\..+\\."
          "(receivepack|uploadpack))$"};
}

std::vector<GitSetting> repository_overrides(std::string_view scan_output) {
  const std::vector<ScanEntry> entries = parse_scan(scan_output);
  std::vector<GitSetting> out;
  bool repository_helper = false;
  std::map<std::string, std::string> last_user_value;  // single-valued keys
  std::set<std::string> repository_keys;
  for (const ScanEntry& e : entries) {
    if (user_scope(e.scope)) last_user_value[e.key] = e.value;
    if (!repository_scope(e.scope)) continue;
    if (is_credential_helper(e.key)) {
      repository_helper = true;
    } else {
      repository_keys.insert(e.key);
    }
  }
  for (const std::string& key : repository_keys) {
    if (is_driver_key(key)) {
      // An empty command is no command: git handles the path as if no
      // driver were configured.
      out.emplace_back(key, "");
      if (key.starts_with("filter.")) {
        std::string name = key.substr(0, key.rfind('.'));
        out.emplace_back(name + ".required", "false");
      }
    } else if (key == "core.sshcommand") {
      // GIT_SSH_COMMAND in our environment already wins over every file.
      if (env_set("GIT_SSH_COMMAND")) continue;
      auto user = last_user_value.find(key);
      std::string value = user != last_user_value.end()
                              ? user->second
                              : (env_set("GIT_SSH") ? shell_word(env_or_empty("GIT_SSH")) : "ssh");
      out.emplace_back(key, std::move(value));
    } else if (key == "core.askpass") {
      auto user = last_user_value.find(key);
      out.emplace_back(key, user != last_user_value.end() ? user->second : "");
    }
    // core.gitproxy and a remote's pack programs: the first value git reads
    // wins, so no setting of ours can override them; run_git empties
    // GIT_PROXY_COMMAND and names the pack program on the command line
    // instead (with_pack_programs).
  }
  if (repository_helper) {
    // An empty helper empties git's list; the user's own helpers follow in
    // the order their files named them.
    out.emplace_back("credential.helper", "");
    for (const ScanEntry& e : entries) {
      if (user_scope(e.scope) && is_credential_helper(e.key)) out.emplace_back(e.key, e.value);
    }
  }
  return out;
}

bool scan_names_repository_proxy(std::string_view scan_output) {
  for (const ScanEntry& e : parse_scan(scan_output)) {
    if (repository_scope(e.scope) && e.key == "core.gitproxy") return true;
  }
  return false;
}

std::vector<std::string> with_pack_programs(std::string_view scan_output,
                                            const std::vector<std::string>& args) {
  std::size_t at = 0;
  const std::string_view sub = subcommand(args, &at);
  const bool push = sub == "push";
  if (!push && sub != "fetch" && sub != "pull" && sub != "ls-remote") return args;
  const std::string_view suffix = push ? ".receivepack" : ".uploadpack";
  std::optional<std::string> user;
  bool repository = false;
  for (const ScanEntry& e : parse_scan(scan_output)) {
    if (!e.key.starts_with("remote.") || !e.key.ends_with(suffix)) continue;
    // git takes the first value it reads: the system's, then the user's.
    if (user_scope(e.scope) && !user && !repository) user = e.value;
    if (repository_scope(e.scope)) repository = true;
  }
  if (!repository || user) {
    // Nothing of the repository's, or the user's own comes first anyway.
    return args;
  }
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at + 1));
  out.push_back(push ? "--receive-pack=git-receive-pack" : "--upload-pack=git-upload-pack");
  out.insert(out.end(), args.begin() + static_cast<std::ptrdiff_t>(at + 1), args.end());
  return out;
}

std::vector<std::pair<std::string, std::string>> git_settings_env(
    const std::vector<GitSetting>& settings) {
  std::size_t first = 0;
  if (const char* count = std::getenv("GIT_CONFIG_COUNT")) {
    char* end = nullptr;
    unsigned long n = std::strtoul(count, &end, 10);
    if (end && *end == '\0') first = n;
  }
  std::vector<std::pair<std::string, std::string>> env;
  for (std::size_t i = 0; i < settings.size(); ++i) {
    env.emplace_back("GIT_CONFIG_KEY_" + std::to_string(first + i), settings[i].first);
    env.emplace_back("GIT_CONFIG_VALUE_" + std::to_string(first + i), settings[i].second);
  }
  env.emplace_back("GIT_CONFIG_COUNT", std::to_string(first + settings.size()));
  return env;
}

}  // namespace korvel::workspace
