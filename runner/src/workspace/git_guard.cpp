#include "workspace/git_guard.h"

#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "platform/path_syntax.h"
#include "platform/terminal.h"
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
    // Nothing can be made below the null device.
    return {platform::null_device_path() + platform::preferred_path_separator() + "no-hooks",
            false};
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

// The last part of a key ("insteadof" of "url.<base>.insteadof"), and the
// part between the section and it (empty for a two-part key).
std::string_view key_name(std::string_view key) { return key.substr(key.rfind('.') + 1); }
std::string_view key_section(std::string_view key) { return key.substr(0, key.find('.')); }
std::string_view key_subsection(std::string_view key) {
  const std::size_t first = key.find('.');
  const std::size_t last = key.rfind('.');
  if (first == last) return {};
  return key.substr(first + 1, last - first - 1);
}

// A single-valued key that names a program, a folder, a file to write or a
// place to send to, with the value that names none: git takes the last value
// it reads, and ours is read last. Keys not here either name nothing, are
// read only by commands the daemon never runs (mergetool, difftool,
// send-email, the pagers and editors of a terminal), are first-wins
// (core.gitproxy, the pack programs), or are handled apart (the drivers,
// core.sshcommand, core.askpass, the multi-valued lists).
std::optional<std::string_view> neutral_value(std::string_view key) {
  const std::string_view section = key_section(key);
  const std::string_view name = key_name(key);
  if (section == "gpg") {
    // Only read to sign or verify, which the baseline turns off; named back
    // to git's own in case a command verifies anyway.
    if (key == "gpg.program" || key == "gpg.openpgp.program") return "gpg";
    if (key == "gpg.x509.program") return "gpgsm";
    if (key == "gpg.ssh.program") return "ssh-keygen";
    if (name == "defaultkeycommand" || name == "allowedsignersfile") return "";
    return std::nullopt;
  }
  if (section == "http" || section == "https") {
    if (name == "proxy" || name == "cookiefile" || name == "sslcert" || name == "sslkey" ||
        name == "sslcainfo" || name == "sslcapath" || name == "proxysslcert" ||
        name == "proxysslkey" || name == "proxysslcainfo" || name == "pinnedpubkey") {
      return "";
    }
    if (name == "sslverify") return "true";
    if (name == "savecookies") return "false";
    return std::nullopt;
  }
  if (section == "remote" && name == "proxy") return "";
  if (section == "core" && key_subsection(key).empty()) {
    // An empty command cannot be started: git goes on without the
    // alternates' refs.
    if (name == "alternaterefscommand" || name == "alternaterefsprefixes") return "";
    if (name == "fsmonitor") return "false";
    if (name == "hookspath") return std::nullopt;  // the baseline's own folder
  }
  return std::nullopt;
}

// Multi-valued keys whose list an empty value resets: the user's own values
// are named again after the reset.
bool is_reset_list(std::string_view key) {
  if (is_credential_helper(key)) return true;
  const std::string_view section = key_section(key);
  return (section == "http" || section == "https") &&
         (key_name(key) == "extraheader" || key_name(key) == "curloptresolve");
}

}  // namespace

std::vector<GitSetting> baseline_git_settings() {
  return {
      {"core.fsmonitor", "false"},
      {"core.hooksPath", empty_hooks_dir()},
      {"protocol.ext.allow", "never"},
      // A commit or tag of ours is never signed and no signature is checked:
      // the signing program is whatever gpg.program names.
      {"commit.gpgSign", "false"},
      {"tag.gpgSign", "false"},
      {"push.gpgSign", "false"},
      {"log.showSignature", "false"},
      // Run at every fetch and push from a clone with alternates; an empty
      // command cannot be started, and git goes on without their refs.
      {"core.alternateRefsCommand", ""},
      {"core.alternateRefsPrefixes", ""},
      // A submodule is another repository with a configuration of its own,
      // which no scan of ours reads: no command of ours descends into one.
      {"submodule.recurse", "false"},
      {"fetch.recurseSubmodules", "false"},
      {"push.recurseSubmodules", "no"},
      {"diff.ignoreSubmodules", "dirty"},
      {"status.submoduleSummary", "false"},
  };
}

bool git_command_needs_config_scan(const std::vector<std::string>& args) {
  // Every command but those that read refs and objects only: a work tree
  // the repository's configuration names (core.worktree) moves even a
  // clean or a branch listing elsewhere.
  static const std::set<std::string_view> kReadsNoTreeNorRemote = {
      "cat-file", "config",    "for-each-ref", "merge-base",
      "rev-list", "rev-parse", "show-ref",     "symbolic-ref"};
  return kReadsNoTreeNorRemote.count(subcommand(args)) == 0;
}

std::vector<std::string> git_config_scan_args() {
  // Every key of every file, the included ones too (with the scope of the
  // file that includes them): what to trust is decided here, not by a list of
  // keys to look for.
  return {"config", "--show-scope", "--null", "--list"};
}

std::vector<GitSetting> repository_overrides(std::string_view scan_output) {
  const std::vector<ScanEntry> entries = parse_scan(scan_output);
  std::vector<GitSetting> out;
  std::map<std::string, std::string> last_user_value;  // single-valued keys
  std::set<std::string> repository_keys;
  std::set<std::string> reset_lists;
  for (const ScanEntry& e : entries) {
    if (user_scope(e.scope)) last_user_value[e.key] = e.value;
    if (!repository_scope(e.scope)) continue;
    if (is_reset_list(e.key)) {
      // credential.<url>.helper lists are reset through the plain one: git
      // reads both for a URL that matches.
      reset_lists.insert(is_credential_helper(e.key) ? std::string("credential.helper") : e.key);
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
    } else if (auto neutral = neutral_value(key)) {
      auto user = last_user_value.find(key);
      out.emplace_back(key, user != last_user_value.end() ? user->second : std::string(*neutral));
    }
    // core.gitproxy and a remote's pack programs: the first value git reads
    // wins, so no setting of ours can override them; run_git empties
    // GIT_PROXY_COMMAND and names the pack program on the command line
    // instead (with_pack_programs). core.worktree: run_git names the work
    // tree in GIT_WORK_TREE. URL rewrites: run_git refuses to reach origin
    // through one (repository_rewrite_of).
  }
  for (const std::string& list : reset_lists) {
    // An empty value empties git's list; the user's own values follow in
    // the order their files named them.
    out.emplace_back(list, "");
    const bool credential = list == "credential.helper";
    for (const ScanEntry& e : entries) {
      if (!user_scope(e.scope)) continue;
      if (credential ? is_credential_helper(e.key) : e.key == list)
        out.emplace_back(e.key, e.value);
    }
  }
  return out;
}

std::optional<Rewrite> repository_rewrite_of(std::string_view scan_output, std::string_view url,
                                             bool push) {
  std::optional<Rewrite> found;
  for (const ScanEntry& e : parse_scan(scan_output)) {
    if (!repository_scope(e.scope)) continue;
    const std::string_view section = key_section(e.key);
    const std::string_view name = key_name(e.key);
    // git takes a URL on the command line for the name of a remote first.
    if (section == "remote" && key_subsection(e.key) == url) return Rewrite{e.key, true};
    if (section == "url" && (name == "insteadof" || (push && name == "pushinsteadof")) &&
        !e.value.empty() && url.starts_with(e.value)) {
      // git takes the longest prefix, and of equal ones the first it read: a
      // rule of ours for the whole URL wins over any shorter one.
      if (e.value.size() >= url.size()) return Rewrite{e.key, true};
      if (!found) found = Rewrite{e.key, false};
    }
  }
  return found;
}

std::vector<GitSetting> identity_rewrites(std::string_view url) {
  return {{"url." + std::string(url) + ".insteadOf", std::string(url)},
          {"url." + std::string(url) + ".pushInsteadOf", std::string(url)}};
}

bool scan_names_repository_worktree(std::string_view scan_output) {
  for (const ScanEntry& e : parse_scan(scan_output)) {
    if (repository_scope(e.scope) && e.key == "core.worktree") return true;
  }
  return false;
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

std::vector<std::string> with_submodules_ignored(const std::vector<std::string>& args) {
  std::size_t at = 0;
  const std::string_view sub = subcommand(args, &at);
  if (sub != "status" && sub != "diff") return args;
  for (const std::string& a : args) {
    if (a.starts_with("--ignore-submodules")) return args;
  }
  std::vector<std::string> out(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(at + 1));
  out.emplace_back("--ignore-submodules=dirty");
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
