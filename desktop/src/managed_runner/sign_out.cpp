#include "desktop/src/managed_runner/sign_out.h"

#include <fstream>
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

// The marker holds nothing: its presence is the record.
Status keep_cleanup_owed(const ManagedPaths& paths, bool cleaned_up) {
  const std::filesystem::path marker = enrollment_cleanup_marker(paths);
  if (cleaned_up) return remove_workspace_file(marker);
  std::error_code ec;
  std::filesystem::create_directories(paths.root, ec);
  if (!ec) {
    std::ofstream out(marker, std::ios::trunc);
    if (out) return ok_status();
  }
  return Err(Error("recording the enrolment clean-up owed to the cloud in " + marker.string() +
                   ": " + (ec ? ec.message() : std::string("cannot be written"))));
}

// Each runner's own credentials in `data_dir` (data_dir/runners/<id>/
// credentials.toml, where `korvel` keeps a runner's refresh token): a
// runner's token outlives its configuration, so it goes with it. Links are
// passed over, as everywhere in this tree.
Status remove_runner_credentials(const std::filesystem::path& data_dir) {
  std::error_code ec;
  std::filesystem::directory_iterator it(data_dir / "runners", ec);
  for (; !ec && it != std::filesystem::directory_iterator(); it.increment(ec)) {
    std::error_code kind;
    if (it->is_symlink(kind) || !it->is_directory(kind)) continue;
    TRY(remove_workspace_file(it->path() / "credentials.toml"));
  }
  return ok_status();
}

}  // namespace

boost::asio::awaitable<Status> managed_sign_out(DaemonState& state, const AppFolders& folders,
                                                std::function<Status()> clear_chat_history,
                                                bool enrollment_cleaned_up) {
  const ManagedPaths paths = resolve_managed_paths(folders);
  const Status owed = keep_cleanup_owed(paths, enrollment_cleaned_up);
  // Before any file goes: a running daemon would write its configuration back.
  co_await stop_managed_daemons(state);

  Status chat = ok_status();
  if (clear_chat_history) chat = clear_chat_history();

  std::error_code ignored;
  std::filesystem::remove(paths.model_token_file, ignored);
  std::filesystem::remove(paths.config_dir / "credentials.toml", ignored);
  std::filesystem::remove(paths.config_dir / "config.toml", ignored);
  if (Status removed = remove_runner_credentials(paths.data_dir); !removed.ok()) co_return removed;

  std::error_code ec;
  std::filesystem::directory_iterator it(paths.config_dir, ec);
  // A clean-up that could not be kept as owed is the reply before the chat's.
  if (ec) co_return owed.ok() ? chat : owed;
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
    if (Status removed = remove_runner_credentials(it->path() / "data"); !removed.ok())
      co_return removed;
  }
  co_return owed.ok() ? chat : owed;
}

}  // namespace korvel::managed_runner
