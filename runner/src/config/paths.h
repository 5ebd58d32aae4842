// Where korvel keeps its files: the configuration, data and runtime directories,
// and every path derived from them.
#pragma once

#include <filesystem>
#include <optional>

#include "util/result.h"
#include "util/uuid.h"

namespace korvel::config {

// Used exactly as resolved: nothing makes them absolute or checks they exist.
struct Paths {
  std::filesystem::path config_dir;   // config.toml, .config.lock, credentials.toml
  std::filesystem::path data_dir;     // logs/, runners/<id>/
  std::filesystem::path runtime_dir;  // the IPC endpoint path korvel.sock

  bool operator==(const Paths&) const = default;
};

// The defaults are ${XDG_CONFIG_HOME:-$HOME/.config}/korvel and
// ${XDG_DATA_HOME:-$HOME/.local/share}/korvel; the runtime directory is always
// data_dir/"runtime". Overrides (from --config-dir/--data-dir, which the command
// line fills from KORVEL_CONFIG_DIR/KORVEL_DATA_DIR) replace the defaults as given,
// relative ones included. Fails with "unable to resolve XDG project directories"
// when the user's folders cannot be found, even if both overrides are given.
Result<Paths> resolve_paths(std::optional<std::filesystem::path> config_override,
                            std::optional<std::filesystem::path> data_override);

std::filesystem::path config_toml_path(const Paths& paths);
std::filesystem::path config_lock_path(const Paths& paths);
std::filesystem::path credentials_toml_path(const Paths& paths);
std::filesystem::path ipc_socket_path(const Paths& paths);
// data_dir/"runners": every runner's folder.
std::filesystem::path runners_data_dir(const Paths& paths);
// data_dir/"runners"/<runner id, lower-case hyphenated>
std::filesystem::path runner_data_dir(const Paths& paths, const util::Uuid& runner_id);
std::filesystem::path runner_credentials_path(const std::filesystem::path& runner_dir);
std::filesystem::path runner_history_runs_dir(const std::filesystem::path& runner_dir);

// Creates config_dir, data_dir, runtime_dir and data_dir/"logs", in this order,
// with missing parents; new folders are private to the user (0700). The first
// failure is "creating {folder}" with the OS error as cause.
Status ensure_dirs(const Paths& paths);
// Creates the runner folder, its history/runs and its logs, with the same rules.
Status ensure_runner_dirs(const std::filesystem::path& runner_dir);

// $TMPDIR (when set and valid UTF-8, else the system's temporary folder) joined
// with ".korvel". Nothing creates it.
std::filesystem::path korvel_temp_dir();

}  // namespace korvel::config
