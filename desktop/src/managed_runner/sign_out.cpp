#include "desktop/src/managed_runner/sign_out.h"

#include <system_error>

namespace korvel::managed_runner {

namespace {

// A missing file is no error; any other failure is returned.
Status remove_workspace_file(const std::filesystem::path& file) {
  std::error_code ec;
  std::filesystem::remove(file, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Err(Error("removing " + file.string() + ": " + ec.message()));
  }
  return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> managed_sign_out(DaemonState& state, const AppFolders& folders,
                                                std::function<Status()> clear_chat_history) {
  // Before any file goes: a running daemon would write its configuration back.
  co_await stop_managed_daemons(state);
  const ManagedPaths paths = resolve_managed_paths(folders);

  Status chat = ok_status();
  if (clear_chat_history) chat = clear_chat_history();

  std::error_code ignored;
  std::filesystem::remove(paths.model_token_file, ignored);
  std::filesystem::remove(paths.config_dir / "credentials.toml", ignored);
  std::filesystem::remove(paths.config_dir / "config.toml", ignored);

  std::error_code ec;
  std::filesystem::directory_iterator it(paths.config_dir, ec);
  if (ec) co_return chat;
  for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code kind;
    // Links are passed over: only the folders of this tree are cleared.
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    for (const char* name : {"config.toml", "credentials.toml"}) {
      if (Status removed = remove_workspace_file(it->path() / name); !removed.ok()) {
        co_return removed;
      }
    }
  }
  co_return chat;
}

}  // namespace korvel::managed_runner
