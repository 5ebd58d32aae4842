// One running agent process with its piped streams and its three tasks.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agents/core/exit_snapshot.h"
#include "agents/core/kill_request.h"
#include "agents/core/launch_env.h"
#include "agents/core/stderr_tail.h"
#include "agents/core/supervision.h"
#include "platform/process/pipe.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::agent {

inline constexpr std::size_t kFrameChannelCapacity = 128;

// The handles a bridge keeps of one process, whatever its frame type.
struct ProcessHandles {
  std::optional<std::uint32_t> pid;
  std::optional<platform::PipeWriter> stdin_pipe;  // long-lived kinds only
  KillSender kill_requests;
  ExitReceiver exit;
  SharedStderrTail stderr_tail;
  // The lineage the process and what it starts run in, and when its current
  // turn began (platform::process_clock_now; the process's own start until a
  // long-lived kind's turn says otherwise): what an interrupted turn left
  // running is what the lineage started since.
  std::string lineage;
  std::uint64_t turn_began = 0;
};

template <typename Frame>
struct AgentProcess {
  ProcessHandles handles;
  async::Receiver<Frame> frames;
};

// The kind's standard-output reader: parses lines into frames and sends them,
// waiting for room; ends at the end of the output.
template <typename Frame>
using StdoutReader =
    std::function<boost::asio::awaitable<void>(platform::PipeReader, async::Sender<Frame>)>;

struct AgentLaunch {
  std::filesystem::path program;
  std::vector<std::string> args;
  std::filesystem::path workspace;
  AgentLaunchEnv env;                           // empty: the daemon's environment
  bool pipe_stdin = true;                       // per-turn kinds may leave it closed
  const SupervisionProfile* profile = nullptr;  // names the texts
  // When given, the process writes into this tail and exit cell (per-turn
  // kinds keep one of each for the bridge); otherwise new ones are made.
  SharedStderrTail stderr_tail;
  std::optional<ExitSender> exit_sender;
  std::optional<ExitReceiver> exit_receiver;
  // The lineage tag the process carries. Empty: a tag of its own, and what
  // it left running is ended once it exits. Given: the bridge's tag, which
  // outlives the process (what it started serves the next turns) and is
  // ended by the bridge.
  std::string lineage;
};

// The Claude Code command line after the program. Claude Code asks before
// every shell command and before what its own rules would ask about
// ("can_use_tool" control requests on its standard streams), so that the
// runner's approval policy decides each one.
std::vector<std::string> claude_code_args(const std::optional<std::string>& model,
                                          const std::optional<std::string>& resume_id);

// Starts the child (own process group, SIGKILL on parent death, killed when
// dropped before the wait task takes it) and its stderr reader and wait task;
// returns the handles and the stdout pipe. Errors: "spawning <name>
// subprocess" (cause: the system's), "<name> stdin/stdout/stderr missing".
struct StartedProcess {
  ProcessHandles handles;
  platform::PipeReader stdout_pipe;
};
Result<StartedProcess> start_agent_process(const AgentLaunch& launch,
                                           const boost::asio::any_io_executor& executor);

// start_agent_process plus the stdout reader feeding a 128-frame channel.
template <typename Frame>
Result<AgentProcess<Frame>> launch_agent_process(const AgentLaunch& launch,
                                                 StdoutReader<Frame> reader,
                                                 const boost::asio::any_io_executor& executor);

}  // namespace korvel::agent

#include "agents/core/agent_process_impl.h"
