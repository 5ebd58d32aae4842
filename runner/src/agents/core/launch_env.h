// The variables a managed runner hands to its agent programs, and the one
// builder every agent command is made with.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "config/codex_section.h"
#include "platform/process/command.h"

namespace korvel::agent {

struct AgentLaunchEnv {
  std::optional<std::filesystem::path> codex_home;
  std::optional<std::filesystem::path> path_prepend;
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> data_dir;
  std::optional<std::filesystem::path> model_token_file;
  bool operator==(const AgentLaunchEnv&) const = default;
};

// Reads a variable of the daemon's environment (nothing when unset).
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;
std::optional<std::string> process_env_lookup(const char* name);

AgentLaunchEnv capture_agent_launch_env(const config::CodexSection& codex,
                                        const EnvLookup& lookup = process_env_lookup);

// PATH for the child: `prepend`, ":", then the daemon's PATH; nothing when
// `prepend` holds ":" (it cannot be one entry of a PATH). On Windows the
// daemon's PATH is split at ";" outside double quotes (the quotes dropped),
// `prepend` goes first, and the entries are joined with ";", an entry that
// holds ";" inside double quotes; nothing when an entry holds a quote.
std::optional<std::string> join_agent_path(const std::filesystem::path& prepend,
                                           const std::optional<std::string>& daemon_path);

// A command (not started) with the program, the working directory, the
// launch variables and the arguments. Streams and termination are the
// caller's.
platform::Command apply_agent_env(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& cwd,
                                  const AgentLaunchEnv& env,
                                  const EnvLookup& lookup = process_env_lookup);

}  // namespace korvel::agent
