// The locked read-modify-write of config.toml.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "config/config.h"
#include "config/paths.h"
#include "config/settled_read.h"
#include "util/result.h"

namespace korvel::config {

// Receives the freshly loaded configuration to change in place.
using ConfigChange = std::function<Status(Config&)>;

// Applies one change to the latest contents of config.toml without losing a
// change another writer made meanwhile: creates the directories, takes an
// exclusive flock on config_dir/.config.lock (waiting, without time-out), loads,
// calls `change`, validates, saves, and releases the lock on every path (also
// when `change` throws). A change that fails, or leaves the configuration
// invalid ("config invalid after mutate_config closure", cause the validation
// text), writes nothing. Returns the configuration as saved.
//
// An editor saving config.toml meanwhile takes no lock: the file is read only
// once it has settled (load_settled_config: two reads agree and it has not
// changed for half a second, waiting up to 5 s), and the save replaces the
// file only if it still holds what was read. Otherwise the file is read again
// and `change` applied once more to what it holds now (so `change` must leave
// nothing behind but its result and what it records for its caller); when
// the file has changed again by then, or never settled, nothing is written
// and the error is "config.toml changed while korvel was editing it; try
// again".
//
// Blocks the calling thread. Not re-entrant: `change` must not call it again.
Result<Config> mutate_config(const Paths& paths, const ConfigChange& change);

// The same for a caller that must not hang on another process holding the
// lock (a user watching a screen): gives up once `lock_wait` passes, with
// "config.toml is locked by another korvel process" (under "locking config
// lock {path}"), and writes nothing.
Result<Config> mutate_config_within(const Paths& paths, std::chrono::milliseconds lock_wait,
                                    const ConfigChange& change);

// The same, except that a config.toml that does not exist yet (checked under the
// lock) starts as new_config(fresh_cloud_url) instead of failing.
Result<Config> mutate_config_or_new(const Paths& paths, const std::string& fresh_cloud_url,
                                    const ConfigChange& change);

// Whether a change could be saved now, for a command to learn before it asks
// the cloud for something it must then store (a token, a runner): creates the
// directories, takes and releases the lock as mutate_config does, and writes and
// removes a file beside config.toml. Fails as mutate_config would: "opening
// config lock {path}", "locking config lock {path}", or "writing {config.toml}"
// with the OS error as cause. Blocks the calling thread.
Status check_config_writable(const Paths& paths);

namespace detail {

// mutate_config with another rule for how long config.toml must have been left
// alone, for tests that race writers against it by the hundred.
Result<Config> mutate_config_settling(const Paths& paths, const Settle& settle,
                                      const ConfigChange& change);

}  // namespace detail

}  // namespace korvel::config
