// Bringing one configured runner to life: its instance (cloud transport from
// its credentials file or the machine token, folders, state), then its tasks
// (agent version probe, runner loop, cloud session loop, scheduled refresh).
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "cloud/long_poll.h"
#include "cloud/session_open.h"
#include "config/config.h"
#include "platform/process/command.h"
#include "state/runner_instance.h"
#include "util/async/runtime.h"
#include "util/result.h"

namespace korvel::daemon {

// What the daemon needs to build a runner's instance.
struct InstanceInputs {
  config::Paths paths;
  // The whole configuration (never null), one copy shared by every runner the
  // daemon prepares: each would otherwise copy every runner's section.
  std::shared_ptr<const config::Config> config;
  std::optional<cloud::CloudClient> cloud;
  std::optional<std::string> machine_token;
  state::StatusVersion version;
  std::shared_ptr<const state::DaemonServices> services;
};

// Creates the runner's folders and, with a cloud client, its transport: from
// the machine token when there is one (generation 0, no file read), else from
// the runner's credentials file, whose runner id must be the configured one.
// Stores the runner id in the new state and publishes the change.
boost::asio::awaitable<Result<state::RunnerInstance>> prepare_runner_instance(
    config::RunnerConfig runner, InstanceInputs inputs);

struct RunnerTasks {
  async::TaskHandle<void> runner_loop;  // each may be invalid (not started)
  async::TaskHandle<void> http_loop;
  async::TaskHandle<void> refresh;
};

// Starts the instance's tasks. A second start of the same instance is refused
// (logged; no handles). The runner loop needs the daemon's tables and services
// from `handles`, which the daemon makes once and shares between its runners.
boost::asio::awaitable<RunnerTasks> spawn_runner_instance(
    state::RunnerInstance instance, std::shared_ptr<const state::DaemonHandles> handles);

// The directory the runner works in: its own working directory when it names
// no [[workdir]], that pool's directory when the pool table holds it, nothing
// otherwise.
std::optional<std::filesystem::path> lookup_named_entry(
    const config::RunnerConfig& runner,
    const std::map<std::string, workspace::WorktreePool>& pools);

// The session-open facts; `host_name` falls back to the runner's name when it
// is absent or blank. The agent's version is the probe's when it has finished,
// else this program's own.
cloud::RunnerHello build_runner_hello(const state::RunnerInstance& instance,
                                      const std::optional<std::filesystem::path>& working_dir,
                                      const std::optional<std::string>& host_name);

// Runs the agent program with "--version" (standard input from /dev/null, 5 s
// limit) and stores the first non-empty line of its output (at most 64
// characters) in `cell`; nothing on a failure or a non-zero exit.
boost::asio::awaitable<void> probe_agent_version(
    platform::Command command, std::shared_ptr<state::Cell<std::optional<std::string>>> cell);

// The first non-empty trimmed line of `text`, cut to 64 characters.
std::optional<std::string> agent_version_line(std::string_view text);

// The agent kind's key in the hello's agent_versions ("codex", "claudecode", …).
std::string agent_kind_key(config::AgentKind kind);

}  // namespace korvel::daemon
