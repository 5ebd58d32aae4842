// The settings every git command of the daemon's own runs with, so that none
// of them starts a program that a repository's configuration names. An agent
// can write a repository's ".git/config" (and its hooks folder): a
// "core.fsmonitor" command would otherwise run at the next status probe, a
// hook at the next salvage commit or push, a filter driver at the next
// "add", all as the daemon and outside any approval.
//
// The settings travel in git's GIT_CONFIG_COUNT environment rather than as
// "-c" arguments: a key holds a driver's name as the repository spells it
// (any text, "=" included), and the environment passes on to the git
// commands git itself starts (submodules, remote helpers).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::workspace {

// One configuration key and the value it is given.
using GitSetting = std::pair<std::string, std::string>;

// What every command gets: no fsmonitor hook, a hooks folder of our own that
// stays empty, no "ext::" transport (a command line in a URL), no signing
// or verifying program, no alternate refs command, and no descent into a
// submodule (whose own configuration no scan of ours reads).
std::vector<GitSetting> baseline_git_settings();

// Whether the command `args` reads the repository's configuration first
// (one "git config" command) for what has to be overridden: every command
// but the few that read refs and objects only.
bool git_command_needs_config_scan(const std::vector<std::string>& args);

// The arguments of that read: every key of every configuration file, with
// the scope it came from (an included file's keys carry its includer's).
std::vector<std::string> git_config_scan_args();

// The overrides for what the scan's output found. What the user's own
// (system or global) configuration names stays: a credential helper, an ssh
// command, a filter such as a large-file store's, a proxy. A program, folder,
// file or place to send to that only the repository (local or worktree scope)
// names is turned off: its drivers emptied, its credential helpers and extra
// headers dropped (the user's are named again after git's reset of the
// list), its ssh command, proxy, certificates and signing programs put back
// to the user's or git's own.
std::vector<GitSetting> repository_overrides(std::string_view scan_output);

// A key of the repository's own configuration that would change where a
// command naming a URL goes, and whether a rule of ours can undo it.
struct Rewrite {
  std::string key;
  bool refuse = false;  // no setting of ours wins over it
};

// What in the repository's own configuration would change where a command
// naming `url` goes: a url.<base>.insteadOf (or pushInsteadOf for a push)
// whose prefix `url` starts with, or a remote named `url` itself. git takes
// the longest rewrite prefix, then the first rule it read: a rule of ours for
// the whole URL (identity_rewrites) wins over a shorter prefix; one for the
// whole URL, or a remote named by it, cannot be undone, and run_git refuses.
// None when there is none.
std::optional<Rewrite> repository_rewrite_of(std::string_view scan_output, std::string_view url,
                                             bool push);

// The rules that rewrite `url` to itself.
std::vector<GitSetting> identity_rewrites(std::string_view url);

// Whether the repository's own configuration names core.worktree: run_git
// then names the work tree itself (GIT_WORK_TREE wins over the file).
bool scan_names_repository_worktree(std::string_view scan_output);

// `args` with the pack program git's own default names on its command line
// (push's --receive-pack, fetch's --upload-pack) when the repository's
// configuration names one for a remote: git would run that command line for
// a local or ssh remote. Other commands, and a program the user's own
// configuration names first, are left as they are.
std::vector<std::string> with_pack_programs(std::string_view scan_output,
                                            const std::vector<std::string>& args);

// `args` with --ignore-submodules=dirty after a status or diff that names no
// --ignore-submodules of its own: a submodule's files are compared by a git
// started in the submodule, under the submodule's own configuration (its
// filters), which the daemon never reads. A submodule whose commit moved
// still shows.
std::vector<std::string> with_submodules_ignored(const std::vector<std::string>& args);

// Whether the scan found core.gitProxy in the repository's own configuration.
// git takes the first value it reads there, so only an empty
// GIT_PROXY_COMMAND (read before any file) turns it off.
bool scan_names_repository_proxy(std::string_view scan_output);

// The GIT_CONFIG_COUNT/KEY/VALUE variables for `settings`, numbered after
// those the daemon's own environment already holds (kept, and read first by
// git, so ours win).
std::vector<std::pair<std::string, std::string>> git_settings_env(
    const std::vector<GitSetting>& settings);

}  // namespace korvel::workspace
