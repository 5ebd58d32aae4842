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

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::workspace {

// One configuration key and the value it is given.
using GitSetting = std::pair<std::string, std::string>;

// What every command gets: no fsmonitor hook, a hooks folder of our own that
// stays empty, no "ext::" transport (a command line in a URL), no signing
// program, and no proxy command.
std::vector<GitSetting> baseline_git_settings();

// Whether the command `args` may start a filter driver (it reads or writes
// files of the working tree) or talks to a remote (credential helpers, ssh,
// the remote's pack programs): then the repository's configuration is read
// first (one "git config" command) for what has to be overridden.
bool git_command_needs_config_scan(const std::vector<std::string>& args);

// The arguments of that read: `git config --show-scope --null --get-regexp`
// over the keys that name programs.
std::vector<std::string> git_config_scan_args();

// The overrides for what the scan's output found. Programs named by the
// user's own (system or global) configuration stay: a credential helper, an
// ssh command, a filter such as a large-file store's. One named only by the
// repository (local or worktree scope) is turned off: its drivers emptied,
// its credential helpers dropped (the user's are named again after git's
// reset of the list), its ssh command put back to the user's or git's own.
std::vector<GitSetting> repository_overrides(std::string_view scan_output);

// `args` with the pack program git's own default names on its command line
// (push's --receive-pack, fetch's --upload-pack) when the repository's
// configuration names one for a remote: git would run that command line for
// a local or ssh remote. Other commands, and a program the user's own
// configuration names first, are left as they are.
std::vector<std::string> with_pack_programs(std::string_view scan_output,
                                            const std::vector<std::string>& args);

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
