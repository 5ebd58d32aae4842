// The per-user folders of the XDG base-directory convention, and folder creation.
//
// Only the platform's primitives: which Korvel folders live where is decided by
// the configuration layer on top of these.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>

#include "platform/access.h"
#include "util/result.h"

namespace korvel::platform {

// $HOME when it is an absolute path, otherwise the home folder of the current
// user in the password database. Fails when neither gives one.
Result<std::filesystem::path> home_dir();

// $XDG_CONFIG_HOME when it is an absolute path, otherwise home_dir()/.config.
// (The convention says a relative value is to be ignored.)
Result<std::filesystem::path> config_home();

// $XDG_DATA_HOME when it is an absolute path, otherwise home_dir()/.local/share.
Result<std::filesystem::path> data_home();

// $XDG_CACHE_HOME when it is an absolute path, otherwise home_dir()/.cache.
Result<std::filesystem::path> cache_home();

// $XDG_RUNTIME_DIR when it is an absolute path (a per-user folder the session
// manager made, mode 0700), otherwise nothing.
std::optional<std::filesystem::path> runtime_home();

// $TMPDIR when it is set, non-empty and valid UTF-8, otherwise "/tmp" (on
// Windows the folder GetTempPathW names).
std::filesystem::path temp_dir();

// Creates `path` and every missing parent, each new folder open to whom
// `access` says (on Linux less the umask). A folder that already exists, or that another process
// creates meanwhile, counts as success; anything else in the way is an error. Failures are the bare
// OS error of the folder that could not be made.
Status create_dir_all(const std::filesystem::path& path, Access access = Access::owner_only);

// create_dir_all(path), then makes sure only the effective user can enter
// the folder: an existing folder of ours with a looser mode is narrowed to
// 0700; one owned by another user is refused ("folder {path} belongs to uid
// {owner}, not to uid {own}"). On Windows an existing folder keeps its
// descriptor.
Status create_private_dir(const std::filesystem::path& path);

// Succeeds when `path` is absolute and names an existing directory (a link to
// one counts) owned by the effective user. Errors: "{path} is not an absolute
// path", "{path} is not a directory" (with the OS error as cause when it
// cannot be read), "folder {path} belongs to uid {owner}, not to uid {own}".
// On Windows the owner is not compared: who may use a folder is its
// descriptor's to say.
Status check_own_directory(const std::filesystem::path& path);

// True when this process may create and remove files in the folder `dir`.
bool may_write_in(const std::filesystem::path& dir);

// The system's own name for the existing file or folder at `path`: absolute,
// links followed, letter case as stored (on Windows GetFinalPathNameByHandleW,
// in its "\\?\" form). None when nothing is there or it cannot be opened.
std::optional<std::filesystem::path> final_path(const std::filesystem::path& path);

// How many names (hard links) the existing regular file at `path` has, links
// followed. None when it is not a regular file or cannot be read. A file of
// more than one name may be another file's second name anywhere on its volume,
// so its path says nothing of where a write to it lands.
std::optional<std::uint64_t> regular_file_link_count(const std::filesystem::path& path);

}  // namespace korvel::platform
