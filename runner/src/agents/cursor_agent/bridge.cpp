/*
 * Runs one turn at a time over a bridge that outlives each turn's process. A start builds the
 * command line from the bridge, launches the process and reads frames until an init or result
 * frame settles the session id. Frames read on the way wait in `pending_frames`, and the event
 * reader hands them out before it goes on with the process's output. The session id and model that
 * a start leaves in the bridge shape the next command line, which is how a session carries over.
 */
#include "agents/cursor_agent/bridge.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "agents/core/bridge_support.h"
#include "agents/core/supervision.h"
#include "agents/cursor_agent/process.h"
#include "util/async/clock.h"
#include "util/async/timeout.h"

namespace korvel::cursor_agent {

namespace sj = agent::stream_json;
using namespace std::chrono_literals;

namespace {

// Bounds the whole wait for an init or result frame, not the gap between two frames: other frames
// do not extend it.
constexpr auto kInitWait = 30s;

}  // namespace

CursorAgentBridge new_cursor_agent_bridge(const config::CursorAgentSection& section,
                                          const std::optional<std::string>& model,
                                          const std::optional<std::string>& session_id,
                                          agent::SharedStderrTail stderr_tail) {
  return agent::new_per_turn_bridge<CursorAgentBridge>(
      section, model, session_id, std::move(stderr_tail));
}

agent::AgentLaunch build_cursor_agent_command(const CursorAgentBridge& bridge,
                                              std::string_view prompt,
                                              const std::filesystem::path& workdir) {
  // The prompt follows "--" so one that starts with "-" is no option; it is
  // on the command line, so nothing goes to the agent's standard input.
  agent::PerTurnCommand command{{"--print", "--output-format", "stream-json"},
                                bridge.bypass_approvals ? "--force" : "",
                                "--resume",
                                {"--", std::string(prompt)}};
  // An empty `bypass` leaves --force out, and a model or session id that is not set leaves out its
  // option, so a new session has no --resume.
  return agent::per_turn_launch(bridge.binary, std::move(command), bridge.model,
                                bridge.session_id, workdir,
                                agent::cursor_agent_supervision(), bridge.stderr_tail);
}

boost::asio::awaitable<Result<CursorAgentTurn>> start_cursor_agent_bridge(
    CursorAgentBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& workdir) {
  // A model given for one turn stays in the bridge for later turns; an empty one keeps the current
  // model. This comes before the command is built, or --model would lag one turn behind.
  if (turn.model && !turn.model->empty()) bridge.model = turn.model;
  agent::AgentLaunch launch = build_cursor_agent_command(bridge, turn.prompt, workdir);
  // A start that failed, or a turn not read to its end, can leave frames here, which would
  // otherwise be reported as this turn's.
  bridge.pending_frames.clear();

  Status launched = co_await agent::launch_turn_process(bridge.process, launch, kProcessTexts);
  if (!launched.ok()) co_return Err(std::move(launched).error());

  // Taken after the launch, which may first spend up to 5 s on the previous process's exit, so the
  // new process gets the full 30 s.
  const async::TimePoint deadline = async::now() + kInitWait;
  for (;;) {
    agent::TimedTurnFrame next = co_await agent::next_turn_frame_before(*bridge.process, deadline);
    // Both failures leave the session id as it was and the process in the bridge, for a shutdown
    // or the next launch to deal with.
    if (next.timed_out) co_return Err(Error("timed out waiting for cursor-agent system/init"));
    if (!next.frame) co_return Err(Error("cursor-agent stdout closed before emitting system/init"));
    CursorAgentFrame frame = std::move(*next.frame);
    if (agent::is_init_frame(frame)) {
      // The init frame is consumed here and yields no event. The call may also replace
      // `bridge.model`, so the turn is built after it.
      std::string session_id = agent::take_init_frame(std::get<agent::SystemEvent>(frame),
                                                      "cursor-", turn.run_id, bridge.model);
      bridge.session_id = session_id;
      co_return agent::started_turn<CursorAgentTurn>(std::move(session_id), bridge.model,
                                                     turn.run_id);
    }
    if (std::holds_alternative<agent::TurnResultEvent>(frame)) {
      // The turn ended before any init frame: it still starts, with a made-up id.
      std::string session_id = sj::made_up_session_id("cursor-", turn.run_id);
      // The next turn passes this id with --resume; a session id in the result frame itself is not
      // used.
      bridge.session_id = session_id;
      // Queued behind the earlier frames, so the event reader still reports how the turn ended.
      bridge.pending_frames.push_back(std::move(frame));
      co_return agent::started_turn<CursorAgentTurn>(std::move(session_id), bridge.model,
                                                     turn.run_id);
    }
    bridge.pending_frames.push_back(std::move(frame));
  }
}

agent::AgentEventBatch map_cursor_agent_event(CursorAgentTurn& turn, CursorAgentFrame frame) {
  return agent::map_turn_frame(turn, std::move(frame), "cursor-agent");
}

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_cursor_agent_event(
    CursorAgentBridge& bridge, CursorAgentTurn& turn) {
  // The mapper holds `turn` by reference and is itself passed by reference, so both must last
  // until the awaited batch is there.
  agent::TurnFrameMapper map = [&turn](CursorAgentFrame frame) {
    return map_cursor_agent_event(turn, std::move(frame));
  };
  co_return co_await agent::next_turn_batch(bridge.pending_frames, bridge.process, map);
}

std::optional<std::string> current_session_id(const CursorAgentBridge& bridge) {
  return bridge.session_id;
}

Status send_cursor_agent_approval_decision(CursorAgentBridge&, std::string_view approval_id) {
  return agent::refuse_unwired_approval({"cursor_agent", "--force is on", kBridgeTarget},
                                        approval_id);
}

}  // namespace korvel::cursor_agent
