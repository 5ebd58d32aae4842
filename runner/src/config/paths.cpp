#include "config/paths.h"

#include <initializer_list>

#include "config/default_folders.h"
#include "platform/dirs.h"
#include "util/path_text.h"

namespace korvel::config {
namespace fs = std::filesystem;

namespace {

Status create_each(std::initializer_list<fs::path> folders) {
  for (const fs::path& folder : folders) {
    Status made = platform::create_dir_all(folder, platform::Access::owner_only);
    if (!made.ok()) return std::move(made).context("creating " + util::path_to_utf8(folder));
  }
  return {};
}

}  // namespace

Result<Paths> resolve_paths(std::optional<fs::path> config_override,
                            std::optional<fs::path> data_override) {
  // The defaults are looked up first and decide the outcome even when both
  // overrides are given.
  auto config_home = platform::config_home();
  auto data_home = platform::data_home();
  if (!config_home.ok() || !data_home.ok()) {
    return Err(Error("unable to resolve XDG project directories"));
  }
  // The local folder (data_home) is asked for even where the defaults do not
  // use it (Windows), so that a system without one is refused.
  detail::DefaultFolders defaults = detail::default_folders(*config_home, *data_home);
  Paths paths;
  paths.config_dir = config_override ? std::move(*config_override) : std::move(defaults.config);
  paths.data_dir = data_override ? std::move(*data_override) : std::move(defaults.data);
  paths.runtime_dir = paths.data_dir / "runtime";
  return paths;
}

fs::path config_toml_path(const Paths& paths) { return paths.config_dir / "config.toml"; }
fs::path config_lock_path(const Paths& paths) { return paths.config_dir / ".config.lock"; }
fs::path credentials_toml_path(const Paths& paths) { return paths.config_dir / "credentials.toml"; }
fs::path ipc_socket_path(const Paths& paths) { return paths.runtime_dir / "korvel.sock"; }

fs::path runners_data_dir(const Paths& paths) { return paths.data_dir / "runners"; }

fs::path runner_data_dir(const Paths& paths, const util::Uuid& runner_id) {
  return runners_data_dir(paths) / runner_id.to_string();
}

fs::path runner_credentials_path(const fs::path& runner_dir) {
  return runner_dir / "credentials.toml";
}

fs::path runner_history_runs_dir(const fs::path& runner_dir) {
  return runner_dir / "history" / "runs";
}

Status ensure_dirs(const Paths& paths) {
  return create_each(
      {paths.config_dir, paths.data_dir, paths.runtime_dir, paths.data_dir / "logs"});
}

Status ensure_runner_dirs(const fs::path& runner_dir) {
  return create_each({runner_dir, runner_history_runs_dir(runner_dir), runner_dir / "logs"});
}

fs::path korvel_temp_dir() { return platform::temp_dir() / ".korvel"; }

}  // namespace korvel::config
