#include "agents/claude_code/bridge.h"

#include <algorithm>
#include <chrono>

#include "agents/core/bridge_support.h"
#include "agents/core/permission_request.h"
#include "util/json/dom.h"
#include "util/async/clock.h"
#include "util/async/timeout.h"

namespace korvel::claude_code {

namespace sj = agent::stream_json;
using namespace std::chrono_literals;

namespace {

constexpr auto kInitWait = 30s;

agent::AgentEvent map_result(agent::ResultEvent& r) {
  if (r.is_error == true || sj::is_error_subtype(r.subtype)) {
    std::string message = r.result ? *r.result : "claude result subtype: " + r.subtype;
    auto reason = r.subtype == "error_max_turns" ? cloud::FailureReason::MaxTurns
                                                 : cloud::FailureReason::AgentCrash;
    return agent::Failed{std::move(message), reason};
  }
  nlohmann::json payload = {
      {"conclusion", r.subtype},
      {"result", r.result ? nlohmann::json(*r.result) : nlohmann::json(nullptr)},
      {"total_cost_usd",
       r.total_cost_usd ? nlohmann::json(*r.total_cost_usd) : nlohmann::json(nullptr)},
      {"usage", r.usage ? std::move(*r.usage) : nlohmann::json(nullptr)},
      {"ended_at", sj::ended_at_now()},
  };
  return agent::Completed{std::move(payload)};
}

// The result Claude Code writes, before any init frame, for a `--resume` of a
// conversation it does not have.
bool names_unknown_resume(const agent::ClaudeStreamFrame& frame) {
  const auto* result = std::get_if<agent::ResultEvent>(&frame);
  if (result == nullptr) return false;
  if (result->startup_failure_reason == "resume_target_not_found") return true;
  return std::any_of(result->errors.begin(), result->errors.end(), [](const std::string& e) {
    return e.starts_with("No conversation found with session ID");
  });
}

}  // namespace

std::string claude_user_message(std::string_view prompt) {
  nlohmann::ordered_json message = {
      {"type", "user"},
      {"message", {{"role", "user"}, {"content", std::string(prompt)}}},
  };
  return message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

boost::asio::awaitable<Result<ClaudeTurn>> start_claude_code_bridge(ClaudeBridge& bridge,
                                                                    const agent::AgentTurn& turn) {
  std::string line = claude_user_message(turn.prompt) + "\n";
  if (!bridge.process.stdin_pipe) co_return Err(Error("claude stdin already closed"));
  Status written = co_await bridge.process.stdin_pipe->write_all(line);
  if (!written.ok()) co_return Err(std::move(written).error());

  if (bridge.init_seen)
    co_return agent::started_turn<ClaudeTurn>(bridge.session_id.value_or(""), bridge.model,
                                              turn.run_id);

  // Arriving frames do not extend the wait.
  const async::TimePoint deadline = async::now() + kInitWait;
  for (;;) {
    auto receive = bridge.frames.recv();
    auto next = co_await async::with_deadline(std::move(receive), deadline);
    if (!next) co_return Err(Error("timed out waiting for claude system/init"));
    if (!*next) co_return Err(Error("claude stdout closed before emitting system/init"));
    agent::ClaudeStreamFrame frame = std::move(**next);
    if (names_unknown_resume(frame)) {
      bridge.resume_unknown = true;
      const auto& errors = std::get<agent::ResultEvent>(frame).errors;
      co_return Err(Error("claude has no conversation to resume: " +
                          (errors.empty() ? std::string("resume_target_not_found") : errors[0])));
    }
    auto* system = std::get_if<agent::SystemEvent>(&frame);
    if (system == nullptr || system->subtype != "init") {
      bridge.backlog.push_back(std::move(frame));
      continue;
    }
    std::string session_id =
        system->session_id ? *system->session_id : sj::made_up_session_id("claude-", turn.run_id);
    if (auto model = sj::init_model(system->extra)) bridge.model = std::move(model);
    bridge.session_id = session_id;
    bridge.init_seen = true;
    co_return agent::started_turn<ClaudeTurn>(std::move(session_id), bridge.model, turn.run_id);
  }
}

agent::AgentEventBatch map_claude_code_event(ClaudeTurn& turn, agent::ClaudeStreamFrame frame) {
  if (!turn.admit_frame()) return {};
  agent::AgentEventBatch out;
  std::visit(
      [&](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, agent::SystemEvent>) {
          if (f.subtype != "init")
            out.push_back(agent::raw_event("system/" + f.subtype, std::move(f.extra)));
        } else if constexpr (std::is_same_v<F, agent::AssistantEvent>) {
          out.push_back(agent::raw_event("assistant/message", std::move(f.message)));
        } else if constexpr (std::is_same_v<F, agent::UserEvent>) {
          out.push_back(agent::raw_event("user/toolResult", std::move(f.message)));
        } else if constexpr (std::is_same_v<F, agent::StreamJsonEvent>) {
          std::optional<std::string_view> type = sj::frame_type(f.event);
          std::string method = type ? "stream_event/" + std::string(*type) : "stream_event";
          out.push_back(agent::raw_event(std::move(method), std::move(f.event)));
        } else if constexpr (std::is_same_v<F, agent::ResultEvent>) {
          turn.finished = true;
          out.push_back(map_result(f));
        } else {
          out.push_back(agent::raw_event("unknown", std::move(f.value)));
        }
      },
      frame);
  return out;
}

std::optional<agent::ApprovalRequestEvent> claude_permission_request(const nlohmann::json& frame) {
  if (sj::frame_type(frame) != "control_request") return std::nullopt;
  auto id = frame.find("request_id");
  auto request = frame.find("request");
  if (id == frame.end() || !id->is_string() || request == frame.end() || !request->is_object()) {
    return std::nullopt;
  }
  auto subtype = request->find("subtype");
  if (subtype == request->end() || *subtype != "can_use_tool") return std::nullopt;
  agent::PermissionApproval approval = agent::claude_tool_approval(*request);
  return agent::ApprovalRequestEvent{id->get<std::string>(), approval.kind,
                                     std::move(approval.params), std::move(approval.reason)};
}

std::string claude_permission_reply(std::string_view request_id, const nlohmann::json& input,
                                    cloud::ApprovalDecision decision) {
  nlohmann::ordered_json answer;
  if (decision == cloud::ApprovalDecision::Decline) {
    answer = {{"behavior", "deny"}, {"message", "The runner declined this tool call."}};
  } else {
    answer = {{"behavior", "allow"},
              {"updatedInput", input.is_object() ? input : nlohmann::json::object()}};
  }
  nlohmann::ordered_json line = {
      {"type", "control_response"},
      {"response",
       {{"subtype", "success"}, {"request_id", std::string(request_id)}, {"response", answer}}},
  };
  return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

namespace {

// A tool request of a Claude Code that asks: kept for its decision and
// handed on as an approval request. One after the turn's end has no run to
// decide it and is refused, so that Claude Code does not wait for ever.
boost::asio::awaitable<std::optional<agent::AgentEventBatch>> permission_event(
    ClaudeBridge& bridge, ClaudeTurn& turn, const nlohmann::json& frame,
    agent::ApprovalRequestEvent request) {
  nlohmann::json input = frame.at("request").value("input", nlohmann::json::object());
  if (!turn.admit_frame()) {
    if (bridge.process.stdin_pipe) {
      std::string line =
          claude_permission_reply(request.approval_id, input, cloud::ApprovalDecision::Decline) +
          "\n";
      (void)co_await bridge.process.stdin_pipe->write_all(line);
    }
    co_return std::nullopt;
  }
  // The shell keeps its folder from one command to the next: the request
  // runs where the last ones left it, not necessarily in the checkout. While
  // an earlier command that would move it waits for its decision, where this
  // one runs is not known yet.
  if (request.kind == cloud::ApprovalKind::CommandExecution && request.params.is_object()) {
    agent::ShellFolder after = bridge.shell_folder;
    for (const auto& [id, pending] : bridge.pending_permissions) {
      if (auto command = json::text_member(pending, "command")) {
        agent::follow_let_through_command(after, *command);
      }
    }
    request.params["cwd"] = after.dir == bridge.shell_folder.dir
                                ? agent::shell_folder_cwd(bridge.shell_folder)
                                : nlohmann::json(nullptr);
  }
  bridge.pending_permissions[request.approval_id] = std::move(input);
  co_return agent::AgentEventBatch{std::move(request)};
}

}  // namespace

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_claude_code_event(
    ClaudeBridge& bridge, ClaudeTurn& turn) {
  for (;;) {
    std::optional<agent::ClaudeStreamFrame> frame;
    if (!bridge.backlog.empty()) {
      frame = std::move(bridge.backlog.front());
      bridge.backlog.pop_front();
    } else {
      frame = co_await bridge.frames.recv();
      if (!frame) co_return std::nullopt;
    }
    if (auto* unknown = std::get_if<agent::UnknownFrame>(&*frame); unknown != nullptr) {
      if (auto request = claude_permission_request(unknown->value)) {
        auto batch = co_await permission_event(bridge, turn, unknown->value, std::move(*request));
        if (batch) co_return batch;
        continue;
      }
    }
    agent::AgentEventBatch batch = map_claude_code_event(turn, std::move(*frame));
    if (!batch.empty()) co_return batch;
  }
}

std::optional<std::string> current_session_id(const ClaudeBridge& bridge) {
  return bridge.session_id;
}

boost::asio::awaitable<Status> send_claude_code_approval_decision(
    ClaudeBridge& bridge, std::string_view approval_id, cloud::ApprovalDecision decision) {
  auto it = bridge.pending_permissions.find(std::string(approval_id));
  if (it == bridge.pending_permissions.end()) {
    co_return Err(Error::format("claude_code has no pending approval request {}", approval_id));
  }
  std::string line = claude_permission_reply(approval_id, it->second, decision) + "\n";
  if (decision != cloud::ApprovalDecision::Decline) {
    if (auto command = json::text_member(it->second, "command")) {
      agent::follow_let_through_command(bridge.shell_folder, *command);
    }
  }
  bridge.pending_permissions.erase(it);
  if (!bridge.process.stdin_pipe) co_return Err(Error("claude stdin already closed"));
  co_return co_await bridge.process.stdin_pipe->write_all(line);
}

}  // namespace korvel::claude_code
