// Interrupt, shutdown and the process accessors of an agent bridge.
#include <boost/asio/awaitable.hpp>

#include "agents/agent_bridge.h"
#include "agents/claude_code/process.h"
#include "agents/core/shutdown.h"
#include "agents/cursor_agent/process.h"
#include "agents/muse_code/process.h"
#include "platform/process/orphans.h"
#include "util/async/runtime.h"

namespace korvel::agent {
namespace {

namespace asio = boost::asio;

ProcessView view_of(const ProcessHandles& handles) { return process_handles_view(handles); }

// A per-turn bridge before its first turn: no process, and an exit cell that
// never fills.
ProcessView no_process() {
  auto cell = new_exit_cell();
  return ProcessView{std::nullopt, std::move(cell.second)};
}

// The process of the turn running now; nothing between two turns of a
// per-turn kind.
const ProcessHandles* turn_handles(const AgentBridge& bridge) {
  switch (bridge.index()) {
    case 0:
      return &std::get<0>(bridge).process.handles;
    case 1:
      return &std::get<1>(bridge).process;
    case 2: {
      const auto& b = std::get<2>(bridge);
      return b.process ? &b.process->handles : nullptr;
    }
    case 3: {
      const auto& b = std::get<3>(bridge);
      return b.turn_process ? &*b.turn_process : nullptr;
    }
    case 4:
      return &std::get<4>(bridge).process;
    default: {
      const auto& b = std::get<5>(bridge);
      return b.process ? &b.process->handles : nullptr;
    }
  }
}

// What an interrupted turn started, taken before the interrupt (which may
// drop a per-turn kind's process from the bridge).
struct InterruptedTurn {
  std::string lineage;
  std::uint64_t began = 0;
  std::int64_t spare = -1;  // the agent, when the interrupt leaves it running
  std::optional<ExitReceiver> exit;
};

InterruptedTurn interrupted_turn(const AgentBridge& bridge) {
  InterruptedTurn turn;
  const ProcessHandles* handles = turn_handles(bridge);
  if (handles == nullptr) return turn;
  turn.lineage = handles->lineage;
  turn.began = handles->turn_began;
  if (std::holds_alternative<codex::CodexAppServer>(bridge)) {
    if (handles->pid) turn.spare = static_cast<std::int64_t>(*handles->pid);
  } else {
    turn.exit = handles->exit;
  }
  return turn;
}

// The killed agent's exit comes once its wait task has ended its lineage
// (bounded); then (and for an agent that stays, at once) what the lineage
// started since the turn began goes, the agent that stays spared.
asio::awaitable<void> end_interrupted_turn(InterruptedTurn turn) {
  if (turn.lineage.empty()) co_return;
  if (turn.exit) (void)co_await recorded_exit_within(*turn.exit, kInterruptedTurnBound);
  auto end_left = [turn = std::move(turn)] {
    return platform::end_lineage_since(turn.lineage, turn.began, turn.spare, kLeftoverGrace);
  };
  const std::size_t ended = co_await async::spawn_blocking(end_left);
  if (ended != 0) {
    util::log::info("korvel::agent", "ended what the interrupted turn left running",
                    {{"count", ended}});
  }
}

asio::awaitable<Status> interrupt_kind(AgentBridge& bridge) {
  switch (bridge.index()) {
    case 0:
      co_return co_await codex::codex_turn_interrupt(std::get<0>(bridge));
    case 1:
      co_return co_await claude_code::claude_code_turn_control(std::get<1>(bridge));
    case 2:
      co_return co_await cursor_agent::cursor_agent_turn_control(std::get<2>(bridge));
    case 3:
      co_return co_await openclaw::openclaw_turn_control(std::get<3>(bridge));
    case 4:
      co_return co_await grok::grok_turn_control(std::get<4>(bridge));
    default:
      co_return co_await muse_code::muse_code_turn_control(std::get<5>(bridge));
  }
}

}  // namespace

asio::awaitable<Status> agent_turn_control(AgentBridge& bridge) {
  InterruptedTurn turn = interrupted_turn(bridge);
  Status sent = co_await interrupt_kind(bridge);
  co_await end_interrupted_turn(std::move(turn));
  co_return sent;
}

asio::awaitable<void> shutdown_agent(AgentBridge bridge,
                                     std::chrono::steady_clock::duration grace) {
  switch (bridge.index()) {
    case 0:
      co_await codex::shutdown_codex(std::get<0>(bridge), grace);
      break;
    case 1:
      co_await claude_code::shutdown_claude_code(std::get<1>(bridge), grace);
      break;
    case 2:
      co_await cursor_agent::shutdown_cursor_agent(std::get<2>(bridge), grace);
      break;
    case 3:
      co_await openclaw::shutdown_openclaw(std::get<3>(bridge), grace);
      break;
    case 4:
      co_await grok::shutdown_grok(std::get<4>(bridge), grace);
      break;
    default:
      co_await muse_code::shutdown_muse_code(std::get<5>(bridge), grace);
      break;
  }
  // The bridge and every handle it holds go with this frame.
}

ProcessView agent_process_handles(const AgentBridge& bridge) {
  switch (bridge.index()) {
    case 0:
      return view_of(std::get<0>(bridge).process.handles);
    case 1:
      return view_of(std::get<1>(bridge).process);
    case 2: {
      const auto& b = std::get<2>(bridge);
      return b.process ? view_of(b.process->handles) : no_process();
    }
    case 3: {
      const auto& b = std::get<3>(bridge);
      std::optional<std::uint32_t> pid;
      if (b.turn_process) pid = b.turn_process->pid;
      return ProcessView{pid, b.exit};
    }
    case 4:
      return view_of(std::get<4>(bridge).process);
    default: {
      const auto& b = std::get<5>(bridge);
      return b.process ? view_of(b.process->handles) : no_process();
    }
  }
}

bool agent_process_exited(const AgentBridge& bridge) {
  if (const auto* claw = std::get_if<openclaw::OpenClawBridge>(&bridge)) {
    return openclaw::openclaw_bridge_ended(*claw);
  }
  ProcessView view = agent_process_handles(bridge);
  return view.exit.borrow().has_value();
}

bool agent_interrupt_ends_bridge(const AgentBridge& bridge) {
  if (std::holds_alternative<codex::CodexAppServer>(bridge)) return false;
  if (const auto* claw = std::get_if<openclaw::OpenClawBridge>(&bridge)) {
    return claw->named_sessions != openclaw::OpenClawBridge::NamedSessions::kReady;
  }
  return true;
}

void bind_chat_session(AgentBridge& bridge, const util::Uuid& chat_session_id) {
  if (auto* claw = std::get_if<openclaw::OpenClawBridge>(&bridge)) {
    openclaw::bind_openclaw_chat(*claw, chat_session_id);
  }
}

void close_conversation_at_shutdown(AgentBridge& bridge) {
  if (auto* claw = std::get_if<openclaw::OpenClawBridge>(&bridge)) {
    claw->close_session_at_shutdown = true;
  }
}

std::optional<AgentLeftovers> agent_leftovers(const AgentBridge& bridge) {
  const auto* claw = std::get_if<openclaw::OpenClawBridge>(&bridge);
  if (claw == nullptr) return std::nullopt;
  return openclaw::openclaw_leftovers(*claw);
}

boost::asio::awaitable<void> end_agent_leftovers(const config::RunnerConfig& runner,
                                                 const AgentLeftovers& left,
                                                 bool close_conversation) {
  if (runner.agent.kind != config::AgentKind::OpenClaw || left.session.empty()) co_return;
  co_await openclaw::end_openclaw_leftovers(runner.openclaw, left, close_conversation);
}

boost::asio::awaitable<void> close_chat_conversation(const config::RunnerConfig& runner,
                                                     const util::Uuid& chat_session_id,
                                                     const std::filesystem::path& workspace) {
  AgentLeftovers left{openclaw::chat_acpx_session_name(chat_session_id), workspace, {}};
  co_await end_agent_leftovers(runner, left, true);
}

bool agent_resume_unknown(const AgentBridge& bridge) {
  if (const auto* claude = std::get_if<claude_code::ClaudeBridge>(&bridge)) {
    return claude->resume_unknown;
  }
  return false;
}

std::optional<std::string> agent_session_id(const AgentBridge& bridge) {
  switch (bridge.index()) {
    case 1:
      return claude_code::current_session_id(std::get<1>(bridge));
    case 2:
      return cursor_agent::current_session_id(std::get<2>(bridge));
    case 3:
      return std::get<3>(bridge).session_id;
    case 5:
      return muse_code::current_session_id(std::get<5>(bridge));
    default:
      return std::nullopt;
  }
}

SharedStderrTail agent_stderr_tail(const AgentBridge& bridge) {
  switch (bridge.index()) {
    case 0:
      return std::get<0>(bridge).process.handles.stderr_tail;
    case 1:
      return std::get<1>(bridge).process.stderr_tail;
    case 2:
      return std::get<2>(bridge).stderr_tail;
    case 3:
      return std::get<3>(bridge).stderr_tail;
    case 4:
      return std::get<4>(bridge).process.stderr_tail;
    default:
      return std::get<5>(bridge).stderr_tail;
  }
}

}  // namespace korvel::agent
