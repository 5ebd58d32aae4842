// The Muse Code bridge: one `muse exec --json` process per turn reading its
// prompt from a file, the session carried with --session-id, the first-frame
// wait and the frame mapping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "agents/core/stream_json_turn.h"
#include "agents/core/turn_process.h"
#include "agents/muse_code/prompt_file.h"
#include "config/agent_sections.h"
#include "util/async/channel.h"
#include "util/result.h"

namespace korvel::muse_code {

inline constexpr std::string_view kBridgeTarget = "korvel::muse_code::bridge";

using MuseCodeFrame = agent::TurnStreamFrame;

// One per run or chat session; `turn_files` is the current turn's prompt
// file, removed after its process, and `bypass_approvals` is --yolo.
struct MuseCodeBridge : agent::PerTurnBridgeState<PromptFile> {
  MuseCodeBridge() { binary = "muse"; }
  std::filesystem::path prompt_folder;  // empty: the temporary folder
};

struct MuseCodeTurn : agent::StreamJsonTurn {};

MuseCodeBridge new_muse_code_bridge(const config::MuseCodeSection& section,
                                    const std::optional<std::string>& model,
                                    const std::optional<std::string>& session_id,
                                    agent::SharedStderrTail stderr_tail = {});

// "exec" "--json" "--prompt-file" <file> ["--yolo"] ["--model" m]
// ["--session-id" s], with the daemon's environment unchanged.
agent::AgentLaunch build_muse_exec_command(const MuseCodeBridge& bridge,
                                           const std::filesystem::path& prompt_file,
                                           const std::filesystem::path& workdir);

// Writes the prompt file, starts the turn's process and waits up to 30 s for
// its first frame. Errors: "preparing muse prompt file" (cause: "writing muse
// prompt file to …"), "spawning muse exec subprocess", "muse exec
// stdout/stderr missing", "timed out waiting for muse exec's first frame",
// "muse exec stdout closed before emitting any frame".
boost::asio::awaitable<Result<MuseCodeTurn>> start_muse_code_bridge(
    MuseCodeBridge& bridge, const agent::AgentTurn& turn, const std::filesystem::path& workdir);

std::optional<std::string> muse_frame_session_id(const MuseCodeFrame& frame);

agent::AgentEventBatch map_muse_code_event(MuseCodeTurn& turn, MuseCodeFrame frame);

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_muse_code_event(
    MuseCodeBridge& bridge, MuseCodeTurn& turn);

std::optional<std::string> current_session_id(const MuseCodeBridge& bridge);

// Muse Code runs with --yolo: a decision is refused (logged, error).
Status send_muse_code_approval_decision(MuseCodeBridge& bridge, std::string_view approval_id);

}  // namespace korvel::muse_code
