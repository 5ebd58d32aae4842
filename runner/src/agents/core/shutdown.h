// Stopping an agent process: close its input, ask, wait, then force.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <string_view>

#include "agents/core/agent_process.h"
#include "util/async/clock.h"

namespace korvel::agent {

inline constexpr std::chrono::seconds kLongWaitAfterKill{10};

struct ShutdownProfile {
  std::string_view program_name;  // "codex", "claude", "cursor-agent", "acpx", "grok", "muse exec"
  std::string_view log_target;    // the kind's bridge module target
  bool close_stdin = false;       // long-lived kinds
  // After the Kill: wait kLongWaitAfterKill instead of `grace` (Codex and
  // Claude Code, whose exit can take a while to be reaped). Never unbounded:
  // a process the kernel cannot reap must not hang the caller.
  bool long_wait_after_kill = false;
};

// The recorded exit, waiting at most `limit` (on the runtime's clock) for it;
// nothing on time-out or when the exit cell closed without one.
boost::asio::awaitable<std::optional<ExitSnapshot>> recorded_exit_within(ExitReceiver& exit,
                                                                         async::Duration limit);

// The shutdown of one process handle (the steps after the per-turn skip):
// close stdin, Terminate, wait `grace` for the exit; otherwise warn, Kill and
// wait again (for `grace` or kLongWaitAfterKill; a warning when even that
// runs out). Never fails.
boost::asio::awaitable<void> shutdown_agent_process(ProcessHandles& handles,
                                                    std::chrono::steady_clock::duration grace,
                                                    const ShutdownProfile& profile);

// Per-turn bridges: true when there is nothing to stop (no turn process, or
// its exit is already recorded).
bool turn_process_finished(const std::optional<ProcessHandles>& turn);

// Interrupt of a kind whose turn ends with its process: Kill on the channel;
// the kind's kill-failure text when the wait task is gone.
boost::asio::awaitable<Status> interrupt_agent_process(const ProcessHandles& handles,
                                                       const SupervisionProfile& profile);

}  // namespace korvel::agent
