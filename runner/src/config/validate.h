// Rules that span keys and entries of a whole configuration.
#pragma once

#include <filesystem>
#include <optional>
#include <vector>

#include "config/config.h"
#include "config/config_error.h"

namespace korvel::config {

// Nothing when the configuration is sound, else the first violation, checked in
// this order: the runner cap, project slugs, managed Codex groups, duplicate
// runner names and ids, pool sizes and duplicate work-dir names, colliding
// work-dir paths, runners working inside work dirs, unknown work-dir references,
// and unbound runners sharing or nesting working directories. Changes nothing;
// paths are compared in their normalize_path form.
std::optional<ConfigError> validate_config(const Config& config);

// The folders a work dir owns on disk: its path, then its worktrees_dir if set.
std::vector<std::filesystem::path> workdir_paths(const WorkdirConfig& workdir);

}  // namespace korvel::config
