#include "agents/core/launch_env.h"

#include <fmt/format.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <sstream>

#include "platform/search_path.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::agent {
namespace {

constexpr std::string_view kLogTarget = "korvel::agent::launch_env";

// The trimmed credential, or nothing when the file cannot be read as UTF-8
// text or holds only white space. The value is never logged.
std::optional<std::string> read_model_token(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad() || !util::is_valid_utf8(text)) return std::nullopt;
  std::string_view trimmed = util::trim(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

}  // namespace

std::optional<std::string> process_env_lookup(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

AgentLaunchEnv capture_agent_launch_env(const config::CodexSection& codex,
                                        const EnvLookup& lookup) {
  AgentLaunchEnv env;
  env.codex_home = codex.codex_home;
  env.path_prepend = codex.path_prepend;
  env.model_token_file = codex.model_token_file;
  if (env.codex_home) {
    if (auto v = lookup("KORVEL_CONFIG_DIR")) env.config_dir = util::path_from_utf8(*v);
    if (auto v = lookup("KORVEL_DATA_DIR")) env.data_dir = util::path_from_utf8(*v);
  }
  return env;
}

std::optional<std::string> join_agent_path(const std::filesystem::path& prepend,
                                           const std::optional<std::string>& daemon_path) {
  return platform::search_path_with_first(util::path_to_utf8(prepend), daemon_path);
}

platform::Command apply_agent_env(const std::filesystem::path& program,
                                  const std::vector<std::string>& args,
                                  const std::optional<std::filesystem::path>& cwd,
                                  const AgentLaunchEnv& env, const EnvLookup& lookup) {
  platform::Command cmd(util::path_to_utf8(program));
  if (cwd) cmd.current_dir(*cwd);
  auto set = [&cmd](const char* name, const std::optional<std::filesystem::path>& value) {
    if (value) cmd.env(name, util::path_to_utf8(*value));
  };
  set("KORVEL_CODEX_HOME", env.codex_home);
  set("KORVEL_AGENT_PATH_PREPEND", env.path_prepend);
  set("KORVEL_AGENT_CONFIG_DIR", env.config_dir);
  set("KORVEL_AGENT_DATA_DIR", env.data_dir);
  set("KORVEL_MODEL_TOKEN_FILE", env.model_token_file);
  set("CODEX_HOME", env.codex_home);
  set("KORVEL_CONFIG_DIR", env.config_dir);
  set("KORVEL_DATA_DIR", env.data_dir);
  if (env.path_prepend) {
    if (auto path = join_agent_path(*env.path_prepend, lookup("PATH"))) {
      cmd.env("PATH", *path);
    } else {
      util::log::warn(kLogTarget,
                      fmt::format("agent path prefix contains '{}' and cannot be put on PATH; "
                                  "leaving PATH unchanged",
                                  platform::search_path_unwritable_char()),
                      {{"path_prepend", util::path_to_utf8(*env.path_prepend)}});
    }
  }
  if (env.model_token_file) {
    if (auto token = read_model_token(*env.model_token_file))
      cmd.env("KORVEL_GATEWAY_TOKEN", *token);
  }
  cmd.args(args);
  return cmd;
}

}  // namespace korvel::agent
