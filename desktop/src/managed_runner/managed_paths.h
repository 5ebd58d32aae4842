// The folder tree the desktop keeps for its managed runners, and the small
// routines every managed operation shares.
//
// Everything lives under one root in the desktop's data folder; only the
// configuration and data folders are per workspace, everything else (engine
// home, model token, chat history, the shipped programs) is shared.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/access.h"
#include "util/result.h"

namespace korvel::managed_runner {

// The two folders the desktop shell hands out.
struct AppFolders {
  std::filesystem::path app_data_dir;  // the desktop's own data folder
  std::filesystem::path resource_dir;  // where the shipped programs' "bin" lies
};

// The desktop's folders on this host: its data folder is the user's data
// folder plus the program's identifier (reverse-domain, so no other program
// shares it); its resources sit next to the running executable.
Result<AppFolders> desktop_app_folders(std::string_view app_identifier);

// Earlier builds kept the data folder as the data home's generic "desktop".
// When that folder is ours (it holds only what this program writes there,
// with its lock file or managed tree among it) and `app_data_dir` does not
// exist yet, it is moved there once. Returns the line to log when it moved,
// or why it could not; nothing when there was nothing to do.
std::optional<std::string> adopt_generic_app_data_dir(const std::filesystem::path& data_home,
                                                      const std::filesystem::path& app_data_dir);

struct ManagedPaths {
  std::filesystem::path root;
  std::filesystem::path config_dir;  // KORVEL_CONFIG_DIR of the children
  std::filesystem::path data_dir;    // KORVEL_DATA_DIR of the children
  std::filesystem::path codex_home;
  std::filesystem::path runtime_dir;
  std::filesystem::path model_token_file;
  std::filesystem::path workdirs;
  std::filesystem::path chat_dir;
  std::filesystem::path engine;  // the shipped agent engine
  std::filesystem::path runner;  // the shipped `korvel`
  std::filesystem::path bin_dir;
  bool operator==(const ManagedPaths&) const = default;
};

// The shipped programs' file names.
inline constexpr std::string_view kRunnerProgram = "korvel";
inline constexpr std::string_view kEngineProgram = "korvel-agent-engine";

// Non-empty, and only letters and digits (any script), "-" and "_": a slug is
// always one plain folder name.
bool is_valid_slug(std::string_view slug);

// Pure path arithmetic; nothing is looked up or created.
ManagedPaths resolve_managed_paths(const AppFolders& folders);

// Present while the cloud may still hold this desktop's enrolment (its dev
// machines and runners) from before a sign-out: the clean-up that sign-out
// owes the cloud, sent before the next enrolment.
inline std::filesystem::path enrollment_cleanup_marker(const ManagedPaths& paths) {
  return paths.root / "enrollment-cleanup-owed";
}
// "Invalid workspace slug" before anything else.
Result<ManagedPaths> resolve_workspace_paths(const AppFolders& folders, std::string_view slug);

// The endpoint path of the workspace's daemon: data_dir/runtime/korvel.sock,
// the same text the daemon forms from KORVEL_DATA_DIR, so both derive the
// same socket name.
Result<std::filesystem::path> managed_daemon_socket_path(const AppFolders& folders,
                                                         std::string_view slug);
std::filesystem::path daemon_endpoint(const ManagedPaths& paths);

// Creates root, config_dir, data_dir, codex_home, runtime_dir and workdirs
// (with parents). "creating {path}: {error}" on the first failure.
Status create_managed_dirs(const ManagedPaths& paths);

// Replaces `target` so a reader sees the old or the complete new bytes. The
// file is open to whom `access` says; the parent folder is created when missing.
Status write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                         platform::Access access = platform::Access::owner_only);

// The `managed_paths` command's reply: the eleven members in order.
// "path contains invalid UTF-8 characters" for a path that is not text.
Result<std::string> managed_paths_json(const ManagedPaths& paths);

}  // namespace korvel::managed_runner
