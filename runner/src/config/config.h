// The config.toml document: the root, [daemon], [cli], and the runner and work
// directory lists. Plain values: copies are deep and independent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "config/runner_config.h"
#include "config/workdir_config.h"
#include "util/uuid.h"

namespace korvel::config {

struct DaemonConfig {
  std::string cloud_url;
  std::optional<util::Uuid> dev_machine_id;
  std::string log_level = "info";
  std::uint32_t log_retention_days = 14;
  bool agent_observability_v1 = false;
  bool auto_update = true;

  bool operator==(const DaemonConfig&) const = default;
};

// [cli]. A present section with all three keys absent differs from no section.
struct CliSection {
  std::optional<std::string> token;
  std::optional<std::string> workspace_slug;
  std::optional<std::string> default_project;

  bool operator==(const CliSection&) const = default;
};

struct Config {
  std::uint32_t version = 2;  // kept and written back whatever its value
  DaemonConfig daemon;
  std::vector<RunnerConfig> runner;
  std::vector<WorkdirConfig> workdir;
  std::optional<CliSection> cli;

  bool operator==(const Config&) const = default;
};

// Version 2, the given cloud URL with the daemon defaults, nothing else.
Config new_config(std::string cloud_url);

}  // namespace korvel::config
