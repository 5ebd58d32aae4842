#include "config/mutate.h"

#include "config/config_file.h"
#include "config/validate.h"
#include "platform/file_lock.h"

namespace korvel::config {
namespace {

Result<Config> load_change_save(const Paths& paths, const ConfigChange& change) {
  // Read only once the lock is held, so every change saved under it is seen.
  TRY_ASSIGN(Config config, load_config(paths));
  TRY(change(config));
  if (auto violation = validate_config(config)) {
    return Err(violation->to_error().context("config invalid after mutate_config closure"));
  }
  TRY(save_config(paths, config));
  return config;
}

}  // namespace

Result<Config> mutate_config(const Paths& paths, const ConfigChange& change) {
  TRY(ensure_dirs(paths));
  const auto lock_path = config_lock_path(paths);
  auto opened = platform::FileLock::open(lock_path);
  if (!opened.ok()) {
    return Err(std::move(opened).error().context("opening config lock " + lock_path.string()));
  }
  // The lock is released when `lock` goes out of scope, whichever way we leave.
  platform::FileLock lock = std::move(opened).value();
  Status locked = lock.lock();
  if (!locked.ok()) {
    return Err(std::move(locked).error().context("locking config lock " + lock_path.string()));
  }
  Result<Config> outcome = load_change_save(paths, change);
  lock.unlock();
  return outcome;
}

}  // namespace korvel::config
