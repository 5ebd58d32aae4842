// Agent packages installed by hand and described by a small TOML manifest.
#pragma once

#include <filesystem>
#include <string>

#include "config/agent_kind.h"
#include "config/paths.h"
#include "config/runner_config.h"
#include "util/result.h"

namespace korvel::agent {

struct AgentPackage {
  std::filesystem::path executable;  // canonical, absolute, an existing file
  config::AgentKind protocol = config::AgentKind::Codex;
};

Result<AgentPackage> load_agent_package_manifest(const std::filesystem::path& manifest);
Status apply_agent_package(const AgentPackage& package, config::RunnerConfig& runner);
// The command's body; returns the closing line (without the line feed) that
// the caller prints.
Result<std::string> use_agent_package(const std::string& runner_name,
                                      const std::filesystem::path& manifest,
                                      const config::Paths& paths);

}  // namespace korvel::agent
