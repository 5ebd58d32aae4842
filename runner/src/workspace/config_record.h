// What an agent may not leave behind in the clone's configuration. The desks
// share the clone's configuration file (and its alternates), and so does the
// user's own clone: a push URL, a rewrite rule, an include, a program or an
// alternate that an agent wrote there would hold for every later run and for
// the user. The pool records the keys that can name such a thing when it
// starts, and puts them back at each desk's return.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/async/async.h"
#include "util/result.h"

namespace korvel::workspace {

// Whether a configuration key (as `git config --list` spells it: section and
// name in lower case) can name a program, a URL or remote, a folder or file,
// an include, or turns on a per-worktree or sparse configuration.
bool is_guarded_config_key(std::string_view key);

struct ConfigRecord {
  // The guarded keys of the shared configuration file, in file order.
  std::vector<std::pair<std::string, std::string>> entries;
  // objects/info/alternates; none when there is no such file (or it is a
  // link, which alternates_link names).
  std::optional<std::string> alternates;
  std::optional<std::string> alternates_link;
  // Where the shared configuration file led when it was a symbolic link
  // (the user's own set-up); none for a regular file. Whoever can write a
  // link's target steers every git that reads the file.
  std::optional<std::string> config_link;
  // The other files of the shared git folder that git obeys for every
  // worktree and for the user's clone (shared_files() names them): what
  // info/exclude hides is never salvaged, an info/attributes filter or
  // encoding decides what a salvage stages, info/grafts rewrites history.
  // Each as alternates is: its text, or where it leads when it is a link.
  std::optional<std::string> exclude;
  std::optional<std::string> exclude_link;
  std::optional<std::string> attributes;
  std::optional<std::string> attributes_link;
  std::optional<std::string> grafts;
  std::optional<std::string> grafts_link;
  // refs/replace/ (loose and packed), each ref with its object, sorted: a
  // replace ref gives every git that honours it another object for a commit.
  std::vector<std::pair<std::string, std::string>> replace_refs;
  bool operator==(const ConfigRecord&) const = default;
};

// A file of the shared git folder the record keeps whole, and where its
// text and link are in a ConfigRecord.
struct SharedFileField {
  std::string_view name;  // relative to the shared git folder, '/' separated
  std::optional<std::string> ConfigRecord::*text;
  std::optional<std::string> ConfigRecord::*link;
};
// objects/info/alternates, info/exclude, info/attributes, info/grafts.
const std::vector<SharedFileField>& shared_files();

// The line the daemon itself keeps in info/exclude (the run's context
// folder, which must never reach a commit): part of the record like any
// other line, so a return puts it back rather than taking it for an agent's.
inline constexpr std::string_view kDaemonExcludeLine = "/.korvel/";
// `text` with kDaemonExcludeLine as a line of its own; unchanged when it has it.
std::string with_daemon_exclude_line(const std::optional<std::string>& text);

// A key (or file) that differs from the record: its name, and a line saying
// what it was and what it is: "<key> was <now>; <verb> <recorded>". The line
// holds the values (for the log and the run's history), every URL's user
// part left out; the key alone is what is shown where values must not be.
struct ConfigChange {
  // "remote.origin.pushurl", "objects/info/alternates", "refs/replace/<sha>",
  // "the configuration file"
  std::string key;
  std::string line;
  bool operator==(const ConfigChange&) const = default;
};

// The changes between `recorded` and `now`; `verb` ends each line ("put back
// to", "taken instead of").
std::vector<ConfigChange> config_changes(const ConfigRecord& recorded, const ConfigRecord& now,
                                         std::string_view verb);
// The lines of `changes`, in order.
std::vector<std::string> change_lines(const std::vector<ConfigChange>& changes);

// The guarded keys of `<common_git_dir>/config` (that file alone: no include
// is followed), the shared files and the replace refs. Two git commands.
async::awaitable<Result<ConfigRecord>> read_config_record(std::filesystem::path canonical,
                                                          std::filesystem::path common_git_dir);

// Puts back what differs from `recorded`: a key added is removed, a key
// changed or removed gets its recorded values again, each shared file its
// recorded text (or is removed), a replace ref not in the record is deleted
// (one changed or gone gets its recorded object again), and a configuration
// file that became a
// symbolic link is a regular file again (holding what the link led to, its
// keys then put back). Files are replaced whole, never written through a
// link. Returns each key (or file) put back, saying what was there.
// Runs under lock_repository(canonical).
async::awaitable<Result<std::vector<ConfigChange>>> revert_config(
    std::filesystem::path canonical, std::filesystem::path common_git_dir,
    const ConfigRecord& recorded);

// The files of a desk's own git folder that the pool never writes: its
// per-worktree configuration (core.worktree, hooks, anything) and its
// sparse-checkout patterns. Removed; returns those that were there.
std::vector<std::filesystem::path> remove_desk_config(const std::filesystem::path& desk_git_dir);

}  // namespace korvel::workspace
