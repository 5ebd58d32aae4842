// The Claude Code process: one long-lived `claude` in stream-json mode per
// bridge, its standard-output reader, and its stop and interrupt.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "agents/claude_code/bridge.h"
#include "agents/core/launch_env.h"
#include "agents/core/stderr_tail.h"
#include "agents/core/stream_json_claude.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::claude_code {

inline constexpr std::string_view kProcessTarget = "korvel::claude_code::process";

// What the agent abstraction hands to the spawn of a Claude Code bridge.
struct ClaudeSpawn {
  std::filesystem::path binary = "claude";
  std::optional<std::string> model;              // passed even when empty
  std::optional<std::string> resume_session_id;  // passed when not empty
  std::filesystem::path workspace;
  agent::AgentLaunchEnv env;
  agent::SharedStderrTail stderr_tail;  // a new one when empty
};

// Starts `claude` with its reader, stderr reader and wait task; it asks
// before it runs a tool (claude_code_args). Errors: "spawning claude
// subprocess" (the system's error as cause), "claude stdin/stdout/stderr
// missing".
Result<ClaudeBridge> spawn_claude_code(const ClaudeSpawn& spawn,
                                       const boost::asio::any_io_executor& executor);

// Lines of standard output to frames, until the end of the output, a read
// error or the bridge's end.
boost::asio::awaitable<void> claude_stdout_reader(platform::PipeReader stdout_pipe,
                                                  async::Sender<agent::ClaudeStreamFrame> frames);

// Closes stdin, waits `grace` for the exit, then kills and waits for the exit.
boost::asio::awaitable<void> shutdown_claude_code(ClaudeBridge& bridge,
                                                  std::chrono::steady_clock::duration grace);

// Kills the process (ending the turn). Fails with "failed to send kill
// request to claude wait task" once the wait task has ended.
boost::asio::awaitable<Status> claude_code_turn_control(ClaudeBridge& bridge);

}  // namespace korvel::claude_code
