// The first rule a configuration breaks, as found by validate_config.
#pragma once

#include <cstddef>
#include <string>
#include <variant>

#include "util/error.h"
#include "util/uuid.h"

namespace korvel::config {

inline constexpr std::size_t MAX_RUNNERS = 50;

// One variant per rule. Paths are carried as written in the configuration, not
// in resolved form.
class ConfigError {
 public:
  struct TooManyRunners {
    std::size_t count;
    std::size_t cap;
    bool operator==(const TooManyRunners&) const = default;
  };
  struct DuplicateName {
    std::string name;
    bool operator==(const DuplicateName&) const = default;
  };
  struct DuplicateRunnerId {
    util::Uuid id;
    bool operator==(const DuplicateRunnerId&) const = default;
  };
  struct MissingProjectSlug {
    std::string runner;
    bool operator==(const MissingProjectSlug&) const = default;
  };
  struct DuplicateWorkingDir {
    std::string runner_a, runner_b, path;
    bool operator==(const DuplicateWorkingDir&) const = default;
  };
  struct NestedWorkingDir {
    std::string runner_a, path_a, runner_b, path_b;
    bool operator==(const NestedWorkingDir&) const = default;
  };
  struct DuplicateWorkdirName {
    std::string name;
    bool operator==(const DuplicateWorkdirName&) const = default;
  };
  struct PoolSizeTooSmall {
    std::string workdir;
    bool operator==(const PoolSizeTooSmall&) const = default;
  };
  struct WorkdirPathCollision {
    std::string workdir_a, path_a, workdir_b, path_b;
    bool operator==(const WorkdirPathCollision&) const = default;
  };
  struct UnknownWorkdir {
    std::string runner, workdir;
    bool operator==(const UnknownWorkdir&) const = default;
  };
  struct RunnerWorkdirCollision {
    std::string runner, path, workdir, workdir_path;
    bool operator==(const RunnerWorkdirCollision&) const = default;
  };
  struct IncompleteManagedCodex {
    std::string runner, missing;
    bool operator==(const IncompleteManagedCodex&) const = default;
  };
  // Two work dirs (or a work dir and a runner's own working directory)
  // whose checkouts share one git folder: a clone and a linked worktree of it.
  struct SharedGitFolder {
    std::string workdir, path, other, other_path, git_folder;  // other: "work dir x", "runner y"
    bool operator==(const SharedGitFolder&) const = default;
  };
  // A name that holds control characters or bytes that are not UTF-8.
  struct UnprintableRunnerName {
    std::string runner;
    bool operator==(const UnprintableRunnerName&) const = default;
  };

  using Variant =
      std::variant<TooManyRunners, DuplicateName, DuplicateRunnerId, MissingProjectSlug,
                   DuplicateWorkingDir, NestedWorkingDir, DuplicateWorkdirName, PoolSizeTooSmall,
                   WorkdirPathCollision, UnknownWorkdir, RunnerWorkdirCollision,
                   IncompleteManagedCodex, UnprintableRunnerName, SharedGitFolder>;

  template <typename V, typename = std::enable_if_t<std::is_constructible_v<Variant, V&&>>>
  ConfigError(V&& v) : v_(std::forward<V>(v)) {}

  const Variant& variant() const { return v_; }
  template <typename V>
  const V* get_if() const {
    return std::get_if<V>(&v_);
  }

  // The text users see; it starts with "configuration error: ".
  std::string display() const;
  // The variant name and its fields, e.g. `DuplicateName { name: "build" }`.
  std::string debug() const;
  // An error value whose message is display().
  Error to_error() const { return Error(display()); }

  bool operator==(const ConfigError&) const = default;

 private:
  Variant v_;
};

// "invalid config: " followed by the display text; how the daemon and the IPC
// service report a configuration they refuse to act on.
Error invalid_config_error(ConfigError error);

}  // namespace korvel::config
