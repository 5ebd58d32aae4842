/*
 * Runs each turn of the muse agent as its own process and turns its output into agent events.
 * Starting a turn writes the prompt to a file, launches the command and waits for the first frame,
 * from which the session id is settled. The bridge keeps that id and the model, so the next turn's
 * command is built with them. Events are then pulled one batch at a time, beginning with any frame
 * the start has put back.
 */
#include "agents/muse_code/bridge.h"

#include <boost/asio/this_coro.hpp>
#include <chrono>

#include "agents/core/bridge_support.h"
#include "agents/core/supervision.h"
#include "agents/muse_code/process.h"
#include "util/async/clock.h"
#include "util/async/timeout.h"
#include "util/path_text.h"

namespace korvel::muse_code {

namespace sj = agent::stream_json;
using namespace std::chrono_literals;

namespace {

// Counted from after the launch, so writing the prompt file and starting the process do not use it
// up.
constexpr auto kFirstFrameWait = 30s;

}  // namespace

MuseCodeBridge new_muse_code_bridge(const config::MuseCodeSection& section,
                                    const std::optional<std::string>& model,
                                    const std::optional<std::string>& session_id,
                                    agent::SharedStderrTail stderr_tail) {
  return agent::new_per_turn_bridge<MuseCodeBridge>(
      section, model, session_id, std::move(stderr_tail));
}

// Reads the model and session id from the bridge, so both must be up to date before the call. The
// prompt travels as a file path, not as text on the command line.
agent::AgentLaunch build_muse_exec_command(const MuseCodeBridge& bridge,
                                           const std::filesystem::path& prompt_file,
                                           const std::filesystem::path& workdir) {
  agent::PerTurnCommand command{
      {"exec", "--json", "--prompt-file", util::path_to_utf8(prompt_file)},
      bridge.bypass_approvals ? "--yolo" : "",
      "--session-id",
      {}};
  return agent::per_turn_launch(bridge.binary, std::move(command), bridge.model, bridge.session_id,
                                workdir, agent::muse_code_supervision(), bridge.stderr_tail);
}

boost::asio::awaitable<Result<MuseCodeTurn>> start_muse_code_bridge(
    MuseCodeBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& workdir) {
  // A model given for one turn stays on the bridge for later ones; an absent or empty one keeps
  // the current choice.
  if (turn.model && !turn.model->empty()) bridge.model = turn.model;
  Result<PromptFile> written = bridge.prompt_folder.empty()
                                   ? write_muse_prompt_file(turn.prompt)
                                   : write_muse_prompt_file(turn.prompt, bridge.prompt_folder);
  if (!written.ok())
    co_return Err(std::move(written).error().context("preparing muse prompt file"));
  PromptFile prompt_file = std::move(written).value();

  agent::AgentLaunch launch = build_muse_exec_command(bridge, prompt_file.path(), workdir);
  // Frames left over from an earlier turn would otherwise be delivered as events of this one.
  bridge.pending_frames.clear();

  Status launched = co_await agent::launch_turn_process(bridge.process, launch, kProcessTexts);
  // On failure the prompt file goes with `prompt_file`.
  if (!launched.ok()) co_return Err(std::move(launched).error());
  // The earlier turn's process is let go already; its prompt file goes now.
  bridge.turn_files = std::move(prompt_file);

  const async::TimePoint deadline = async::now() + kFirstFrameWait;
  agent::TimedTurnFrame next = co_await agent::next_turn_frame_before(*bridge.process, deadline);
  if (next.timed_out) co_return Err(Error("timed out waiting for muse exec's first frame"));
  if (!next.frame) co_return Err(Error("muse exec stdout closed before emitting any frame"));
  MuseCodeFrame frame = std::move(*next.frame);

  // An init frame is used up here: it supplies the session details and is not queued, so the event
  // loop does not see it.
  if (agent::is_init_frame(frame)) {
    std::string session_id = agent::take_init_frame(std::get<agent::SystemEvent>(frame), "muse-",
                                                    turn.run_id, bridge.model);
    bridge.session_id = session_id;
    co_return agent::started_turn<MuseCodeTurn>(std::move(session_id), bridge.model, turn.run_id);
  }
  // With no init frame first, the id comes from the frame itself if it carries one, and otherwise
  // is made up from the run id with the "muse-" prefix.
  std::optional<std::string> carried = muse_frame_session_id(frame);
  std::string session_id = carried ? *carried : sj::made_up_session_id("muse-", turn.run_id);
  bridge.session_id = session_id;
  // This frame is already part of the turn's output, so it is put back for next_muse_code_event.
  // It is moved only after its session id has been read.
  bridge.pending_frames.push_back(std::move(frame));
  co_return agent::started_turn<MuseCodeTurn>(std::move(session_id), bridge.model, turn.run_id);
}

std::optional<std::string> muse_frame_session_id(const MuseCodeFrame& frame) {
  return agent::turn_frame_session_id(frame);
}

agent::AgentEventBatch map_muse_code_event(MuseCodeTurn& turn, MuseCodeFrame frame) {
  return agent::map_turn_frame(turn, std::move(frame), "muse exec");
}

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_muse_code_event(
    MuseCodeBridge& bridge, MuseCodeTurn& turn) {
  // Both callbacks hold references, so `bridge` and `turn` must outlive the awaited call; the
  // callbacks themselves live in this coroutine's frame until it is done.
  agent::TurnFrameMapper map = [&turn](MuseCodeFrame frame) {
    return map_muse_code_event(turn, std::move(frame));
  };
  // Once the turn's output has ended its prompt is no longer needed.
  std::function<void()> drop_prompt = [&bridge] { bridge.turn_files = PromptFile(); };
  co_return co_await agent::next_turn_batch(bridge.pending_frames, bridge.process, map,
                                            drop_prompt);
}

std::optional<std::string> current_session_id(const MuseCodeBridge& bridge) {
  return bridge.session_id;
}

// The bridge is not consulted: every decision is refused, whatever the approval id, and the caller
// gets the resulting status.
Status send_muse_code_approval_decision(MuseCodeBridge&, std::string_view approval_id) {
  return agent::refuse_unwired_approval({"muse_code", "--yolo is on", kBridgeTarget}, approval_id);
}

}  // namespace korvel::muse_code
