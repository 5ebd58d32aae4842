#include "agents/codex/bridge.h"

#include <nlohmann/json.hpp>

#include "agents/codex/messages.h"
#include "util/text.h"

namespace korvel::codex {
namespace {

namespace asio = boost::asio;
using Json = nlohmann::json;

std::optional<std::string> thread_id_of(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const Json* found = nullptr;
  if (auto it = result.find("threadId"); it != result.end()) {
    found = &*it;
  } else if (auto t = result.find("thread");
             t != result.end() && t->is_object() && t->contains("id")) {
    found = &(*t)["id"];
  } else if (auto s = result.find("thread_id"); s != result.end()) {
    found = &*s;
  }
  if (found == nullptr || !found->is_string()) return std::nullopt;
  return found->get<std::string>();
}

std::string cwd_text(const std::filesystem::path& cwd) {
  return util::decode_utf8_lossy(cwd.native());
}

asio::awaitable<Status> handshake(CodexAppServer& server) {
  std::string params = initialize_params(KORVEL_VERSION);
  auto id = co_await codex_send_request(server, "initialize", params);
  if (!id.ok()) co_return Err(std::move(id).error());
  auto answer = co_await codex_await_response(server, *id, kInitializeTimeout);
  if (!answer.ok()) co_return Err(std::move(answer).error());
  Status noticed = co_await codex_send_notification(server, "initialized", "null");
  if (!noticed.ok()) co_return noticed;
  server.initialized = true;
  co_return ok_status();
}

}  // namespace

asio::awaitable<Result<std::string>> codex_start_thread(CodexAppServer& server,
                                                        const std::filesystem::path& cwd) {
  if (!server.initialized) {
    Status shaken = co_await handshake(server);
    if (!shaken.ok()) co_return Err(std::move(shaken).error());
  }
  if (server.thread_id) co_return *server.thread_id;
  std::string params = thread_start_params(cwd_text(cwd), server.default_model);
  auto id = co_await codex_send_request(server, "thread/start", params);
  if (!id.ok()) co_return Err(std::move(id).error());
  auto result = co_await codex_await_response(server, *id, kThreadStartTimeout);
  if (!result.ok()) co_return Err(std::move(result).error());
  auto thread_id = thread_id_of(*result);
  if (!thread_id) co_return Err(Error("thread/start missing threadId"));
  server.thread_id = *thread_id;
  co_return std::move(*thread_id);
}

asio::awaitable<Result<CodexTurnState>> start_codex_bridge(const std::filesystem::path& cwd,
                                                           CodexAppServer& server,
                                                           const agent::AgentTurn& turn) {
  auto thread_id = co_await codex_start_thread(server, cwd);
  if (!thread_id.ok()) co_return Err(std::move(thread_id).error());
  std::optional<std::string> model = server.default_model;
  if (turn.model && !turn.model->empty()) model = turn.model;
  std::string params = turn_start_params(*thread_id, turn.prompt, model, server.effort);
  auto id = co_await codex_send_request(server, "turn/start", params);
  if (!id.ok()) co_return Err(std::move(id).error());
  CodexTurnState state;
  state.thread_id = std::move(*thread_id);
  state.model = std::move(model);
  state.run_id = turn.run_id;
  co_return state;
}

asio::awaitable<std::optional<agent::AgentEventBatch>> codex_next_events(CodexAppServer& server,
                                                                         CodexTurnState& state) {
  auto frame = co_await codex_next_frame(server);
  if (!frame) co_return std::nullopt;
  co_return map_codex_notification(state, *frame);
}

asio::awaitable<Status> codex_send_approval_decision(CodexAppServer& server,
                                                     std::string_view approval_id,
                                                     cloud::ApprovalDecision decision) {
  std::string params = approval_response_params(approval_id, decision);
  co_return co_await codex_send_notification(server, "approval/response", params);
}

asio::awaitable<Status> codex_turn_interrupt(CodexAppServer& server) {
  auto id = co_await codex_send_request(server, "turn/interrupt", "{}");
  if (!id.ok()) co_return Err(std::move(id).error());
  co_return ok_status();
}

const agent::ShutdownProfile& codex_shutdown_profile() {
  static const agent::ShutdownProfile profile{"codex", kAppServerTarget, true, true};
  return profile;
}

asio::awaitable<void> shutdown_codex(CodexAppServer& server,
                                     std::chrono::steady_clock::duration grace) {
  co_await agent::shutdown_agent_process(server.process.handles, grace, codex_shutdown_profile());
}

}  // namespace korvel::codex
