// The Grok bridge: one `grok agent stdio` process for the bridge's life, the
// ACP handshake, one prompt per turn, automatic answers to permission
// requests and the mapping of grok's frames into agent events.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "agents/core/acp_message.h"
#include "agents/core/acp_turn.h"
#include "agents/core/agent_event.h"
#include "agents/core/agent_process.h"
#include "agents/grok/process.h"
#include "cloud/protocol_types.h"
#include "config/agent_sections.h"
#include "util/async/clock.h"
#include "util/result.h"

namespace korvel::grok {

inline constexpr std::string_view kBridgeTarget = "korvel::grok::bridge";
// The wait for the answers to "initialize" and "session/new".
inline constexpr std::chrono::seconds kResponseTimeout{30};

struct GrokTurn : agent::AcpTurn {};

struct GrokBridge {
  // Frames that arrived while a request awaited its answer.
  std::deque<nlohmann::json> backlog;
  std::optional<std::string> model;       // never empty
  std::optional<std::string> session_id;  // never empty
  agent::ProcessHandles process;          // stdin, kill requests, exit cell
  async::Receiver<nlohmann::json> frames;
  // One task drives a bridge at a time, so a plain counter suffices.
  std::uint64_t next_request_id = 1;
  bool initialized = false;
  bool session_ready = false;
  // Permission requests are answered here only when the runner's approval
  // policy allows everything; otherwise each becomes an approval request,
  // and its request id and params wait here for the decision.
  bool answers_permissions_itself = true;
  std::map<std::string, nlohmann::json> pending_permissions;
};

GrokBridge new_grok_bridge_state(GrokProcess process, std::optional<std::string> model,
                                 std::optional<std::string> starting_session_id);

// The process and the bridge over it. The model is the override when given,
// else the section's default.
// `answers_permissions_itself`: see GrokBridge.
Result<GrokBridge> spawn_grok_bridge(const config::GrokSection& section,
                                     const std::optional<std::string>& model_override,
                                     const std::filesystem::path& workspace,
                                     const std::optional<std::string>& starting_session_id,
                                     agent::SharedStderrTail stderr_tail,
                                     const boost::asio::any_io_executor& executor,
                                     bool answers_permissions_itself = true);

// "initialize" and "session/new" unless already done; the session id.
boost::asio::awaitable<Result<std::optional<std::string>>> grok_warm_session(
    GrokBridge& bridge, const std::string& cwd);

// Warms, then sends the turn's prompt (its answer ends the turn in the pump).
boost::asio::awaitable<Result<GrokTurn>> start_grok_bridge(GrokBridge& bridge,
                                                           const std::string& cwd,
                                                           const agent::AgentTurn& turn);

// False when `frame` is no permission request; true once answered.
boost::asio::awaitable<Result<bool>> grok_answer_permission(GrokBridge& bridge,
                                                            const nlohmann::json& frame);

// The "result" of the answer to request `id`, within `timeout`.
boost::asio::awaitable<Result<nlohmann::json>> await_grok_response(
    GrokBridge& bridge, std::uint64_t id, async::Duration timeout = kResponseTimeout);

agent::AgentEventBatch map_grok_session_update(GrokTurn& turn, const agent::AcpMessage& frame);
agent::AgentEventBatch grok_turn_event(GrokTurn& turn, std::string kind, nlohmann::json payload);

// The next non-empty batch of the turn: backlog first, then the frame queue;
// permission requests are answered on the way, or, when the bridge does not
// answer them itself, follow their "session/request_permission" event as an
// approval request. Empty at the end of the output.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_grok_event(GrokBridge& bridge,
                                                                              GrokTurn& turn);

// Answers the pending permission request `approval_id` with the option its
// decision names (the cancelled outcome when none is offered). Errors: "grok
// has no pending approval request <id>", the write's. A bridge that answers
// permissions itself refuses every decision.
boost::asio::awaitable<Status> grok_send_approval_decision(GrokBridge& bridge,
                                                           std::string_view approval_id,
                                                           cloud::ApprovalDecision decision);

// Kills the process through its wait task; "failed to send kill request to
// grok wait task" when that task has ended.
boost::asio::awaitable<Status> grok_turn_control(GrokBridge& bridge);

// Closes stdin, asks, waits `grace`, then kills and waits `grace` again.
boost::asio::awaitable<void> shutdown_grok(GrokBridge& bridge, async::Duration grace);

}  // namespace korvel::grok
