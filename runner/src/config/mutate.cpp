#include "config/mutate.h"

#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "config/config_file.h"
#include "config/validate.h"
#include "platform/atomic_file.h"
#include "platform/file_lock.h"
#include "util/path_text.h"

namespace korvel::config {
namespace {

// The configuration to change, with the text it was read from (nullopt for a
// new configuration, when the file is not there).
struct Base {
  Config config;
  std::optional<std::string> text;
};

constexpr std::string_view kChangedMeanwhile =
    "config.toml changed while korvel was editing it; try again";

Result<Base> load_or_new(const Paths& paths, const std::optional<std::string>& fresh_cloud_url,
                         const detail::Settle& settle) {
  if (fresh_cloud_url) {
    std::error_code ec;
    if (!std::filesystem::exists(config_toml_path(paths), ec) && !ec)
      return Base{new_config(*fresh_cloud_url), std::nullopt};
  }
  // What is changed and saved must be the file as its writer finished it.
  TRY_ASSIGN(SettledConfig read, load_settled_config(paths, settle));
  if (!read.loaded) return Err(Error(std::string(kChangedMeanwhile)));
  return Base{std::move(read.loaded->config), std::move(read.loaded->text)};
}

Result<Config> load_change_save(const Paths& paths, const std::optional<std::string>& fresh,
                                const detail::Settle& settle, const ConfigChange& change) {
  // The lock keeps korvel's writers apart, not an editor saving by hand: the
  // file is read once it has settled, and saved only if it still holds what
  // was read. A hand save that landed meanwhile is read and the change made
  // again on it, once; a file still changing after that is left to the user.
  for (int attempt = 0; attempt < 2; ++attempt) {
    // Read only once the lock is held, so every change saved under it is seen.
    TRY_ASSIGN(Base base, load_or_new(paths, fresh, settle));
    TRY(change(base.config));
    if (auto violation = validate_config(base.config)) {
      return Err(violation->to_error().context("config invalid after mutate_config closure"));
    }
    TRY_ASSIGN(bool saved, save_config_if_unchanged(paths, base.config, base.text));
    if (saved) return std::move(base.config);
  }
  return Err(Error(std::string(kChangedMeanwhile)));
}

// Takes the lock, polling while another holder has it when a wait is given.
Status lock_within(platform::FileLock& lock, std::optional<std::chrono::milliseconds> wait) {
  if (!wait) return lock.lock();
  const auto deadline = std::chrono::steady_clock::now() + *wait;
  while (true) {
    TRY_ASSIGN(bool taken, lock.try_lock());
    if (taken) return {};
    if (std::chrono::steady_clock::now() >= deadline)
      return Error("config.toml is locked by another korvel process");
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
}

// The lock is released when the returned object goes out of scope.
Result<platform::FileLock> take_lock(const Paths& paths,
                                     std::optional<std::chrono::milliseconds> wait = {}) {
  TRY(ensure_dirs(paths));
  const auto lock_path = config_lock_path(paths);
  auto opened = platform::FileLock::open(lock_path);
  if (!opened.ok()) {
    return Err(
        std::move(opened).error().context("opening config lock " + util::path_to_utf8(lock_path)));
  }
  platform::FileLock lock = std::move(opened).value();
  Status locked = lock_within(lock, wait);
  if (!locked.ok()) {
    return Err(
        std::move(locked).error().context("locking config lock " + util::path_to_utf8(lock_path)));
  }
  return lock;
}

Result<Config> locked_change(const Paths& paths, const std::optional<std::string>& fresh,
                             const ConfigChange& change,
                             std::optional<std::chrono::milliseconds> wait = {},
                             const detail::Settle& settle = detail::kConfigSettle) {
  TRY_ASSIGN(platform::FileLock lock, take_lock(paths, wait));
  Result<Config> outcome = load_change_save(paths, fresh, settle, change);
  lock.unlock();
  return outcome;
}

}  // namespace

Status check_config_writable(const Paths& paths) {
  TRY_ASSIGN(platform::FileLock lock, take_lock(paths));
  // The save replaces config.toml through a temporary file in its folder: the
  // same step, on a name of its own, shows whether the folder takes it.
  const std::filesystem::path probe = paths.config_dir / ".config.write-check";
  Status written = platform::write_atomic(probe, "", platform::Access::owner_only);
  std::error_code ec;
  std::filesystem::remove(probe, ec);
  lock.unlock();
  if (!written.ok())
    return std::move(written).context("writing " + util::path_to_utf8(config_toml_path(paths)));
  return {};
}

Result<Config> mutate_config(const Paths& paths, const ConfigChange& change) {
  return locked_change(paths, std::nullopt, change);
}

Result<Config> mutate_config_within(const Paths& paths, std::chrono::milliseconds lock_wait,
                                    const ConfigChange& change) {
  return locked_change(paths, std::nullopt, change, lock_wait);
}

Result<Config> mutate_config_or_new(const Paths& paths, const std::string& fresh_cloud_url,
                                    const ConfigChange& change) {
  return locked_change(paths, fresh_cloud_url, change);
}

namespace detail {

Result<Config> mutate_config_settling(const Paths& paths, const Settle& settle,
                                      const ConfigChange& change) {
  return locked_change(paths, std::nullopt, change, std::nullopt, settle);
}

}  // namespace detail

}  // namespace korvel::config
