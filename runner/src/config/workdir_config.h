// One [[workdir]] block: a shared git clone whose worktrees are leased to runs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "config/clean_mode.h"

namespace korvel::config {

struct WorkdirConfig {
  std::string name;
  std::filesystem::path path;
  std::uint64_t pool_size = 2;
  CleanMode clean_mode = kDefaultCleanMode;
  std::vector<std::string> keep_paths;  // globs kept by the allowlist clean
  std::optional<std::string> setup_command;
  std::optional<std::filesystem::path> worktrees_dir;

  bool operator==(const WorkdirConfig&) const = default;
};

}  // namespace korvel::config
