#include "agents/codex/bridge.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "agents/codex/messages.h"
#include "platform/process/orphans.h"
#include "util/async/clock.h"
#include "util/json/dom.h"
#include "util/log.h"
#include "util/path_text.h"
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

// The answer's "model", or the thread record's; nothing when empty.
std::optional<std::string> thread_model_of(const Json& result) {
  if (!result.is_object()) return std::nullopt;
  const Json* found = nullptr;
  if (auto it = result.find("model"); it != result.end()) {
    found = &*it;
  } else if (auto t = result.find("thread"); t != result.end() && t->is_object()) {
    if (auto m = t->find("model"); m != t->end()) found = &*m;
  }
  if (found == nullptr || !found->is_string() || found->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  return found->get<std::string>();
}

std::string cwd_text(const std::filesystem::path& cwd) {
  return util::decode_utf8_lossy(util::path_to_utf8(cwd));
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

// A notification `method` of the open turn (or one that names no turn).
bool is_open_turn_frame(const CodexAppServer& server, const Incoming& frame,
                        std::string_view method) {
  const auto* n = std::get_if<Notification>(&frame);
  if (n == nullptr || n->method != method || !server.open_turn_id) return false;
  auto owner = frame_turn_id(n->params);
  return !owner || owner == server.open_turn_id;
}

// A turn the server ended (its own turn/completed) is no longer open; one
// whose turn/started came can be interrupted.
void note_turn_progress(CodexAppServer& server, const Incoming& frame) {
  if (is_open_turn_frame(server, frame, "turn/started")) server.open_turn_running = true;
  if (is_open_turn_frame(server, frame, "turn/completed")) server.open_turn_id.reset();
}

// An approval request that became an approval is kept for its decision; one
// of a turn that is over for us is declined, so the server does not wait.
asio::awaitable<void> keep_or_decline_request(CodexAppServer& server, const ServerRequest& req,
                                              const agent::AgentEventBatch& batch) {
  std::string id = korvel::json::dump(req.id);
  for (const auto& event : batch) {
    if (const auto* a = std::get_if<agent::ApprovalRequestEvent>(&event)) {
      server.approval_requests[a->approval_id] = id;
      co_return;
    }
  }
  std::string reply = approval_reply(id, cloud::ApprovalDecision::Decline);
  Status written = co_await codex_write_json_line(server.process.handles.stdin_pipe, reply);
  if (!written.ok()) {
    util::log::warn(kBridgeTarget, fmt::format("failed to decline a finished turn's codex "
                                               "approval request: {:#}",
                                               written.error()));
  }
}

asio::awaitable<Status> interrupt_turn(CodexAppServer& server, std::string_view thread_id,
                                       std::string_view turn_id) {
  auto id = co_await codex_send_request(server, "turn/interrupt",
                                        turn_interrupt_params(thread_id, turn_id));
  if (!id.ok()) co_return Err(std::move(id).error());
  auto answer = co_await codex_await_response(server, *id, kInterruptTimeout);
  if (!answer.ok()) co_return Err(std::move(answer).error());
  co_return ok_status();
}

// Reads until the open turn's own turn/completed, so that none of its frames
// reach the next turn; a turn that does not end in time is interrupted once.
// Frames read here belong to the old turn or to no turn: they are dropped.
asio::awaitable<void> settle_previous_turn(CodexAppServer& server) {
  bool interrupted = false;
  while (server.open_turn_id) {
    auto deadline = async::now() + kLeftoverTurnTimeout;
    for (;;) {
      TimedFrame next = co_await codex_next_frame_before(server, deadline);
      if (next.timed_out) break;
      if (!next.frame) co_return;  // the process ended; turn/start will say so
      if (const auto* req = std::get_if<ServerRequest>(&*next.frame);
          req != nullptr && is_answerable_server_request(*req)) {
        co_await keep_or_decline_request(server, *req, {});
      }
      note_turn_progress(server, *next.frame);
      if (!server.open_turn_id) co_return;
    }
    if (interrupted) break;
    interrupted = true;
    Status stopped = co_await interrupt_turn(server, *server.thread_id, *server.open_turn_id);
    if (!stopped.ok()) {
      util::log::warn(kBridgeTarget, fmt::format("codex turn {} did not end: {:#}",
                                                 *server.open_turn_id, stopped.error()));
      break;
    }
  }
  if (server.open_turn_id) {
    util::log::warn(kBridgeTarget, fmt::format("codex turn {} still open; starting the next",
                                               *server.open_turn_id));
    server.open_turn_id.reset();
  }
}

// Goes on with the thread of an earlier process. Nothing on failure (said
// in resume_failure): a new thread is started instead.
asio::awaitable<std::optional<std::string>> resume_thread(CodexAppServer& server,
                                                          const std::filesystem::path& cwd) {
  std::string wanted = std::move(*server.resume_thread_id);
  server.resume_thread_id.reset();
  std::string params =
      thread_resume_params(wanted, cwd_text(cwd), server.default_model, server.thread_policy);
  auto id = co_await codex_send_request(server, "thread/resume", params);
  Result<Json> result = Err(Error("not sent"));
  if (id.ok()) {
    result = co_await codex_await_response(server, *id, kThreadResumeTimeout);
  } else {
    result = Err(std::move(id).error());
  }
  std::optional<std::string> resumed;
  if (result.ok()) {
    resumed = thread_id_of(*result);
    if (!resumed) result = Err(Error("thread/resume missing threadId"));
    if (resumed) server.thread_model = thread_model_of(*result);
  }
  if (!result.ok()) {
    server.resume_failure = fmt::format("could not resume codex thread {}: {:#}; started a new one",
                                        wanted, result.error());
    util::log::warn(kBridgeTarget, *server.resume_failure);
    co_return std::nullopt;
  }
  co_return resumed;
}

}  // namespace

asio::awaitable<Result<std::string>> codex_start_thread(CodexAppServer& server,
                                                        const std::filesystem::path& cwd) {
  if (!server.initialized) {
    Status shaken = co_await handshake(server);
    if (!shaken.ok()) co_return Err(std::move(shaken).error());
  }
  if (server.thread_id) co_return *server.thread_id;
  if (server.resume_thread_id && !server.resume_thread_id->empty()) {
    std::optional<std::string> resumed = co_await resume_thread(server, cwd);
    if (resumed) {
      server.thread_id = *resumed;
      co_return std::move(*resumed);
    }
  }
  std::string params =
      thread_start_params(cwd_text(cwd), server.default_model, server.thread_policy);
  auto id = co_await codex_send_request(server, "thread/start", params);
  if (!id.ok()) co_return Err(std::move(id).error());
  auto result = co_await codex_await_response(server, *id, kThreadStartTimeout);
  if (!result.ok()) co_return Err(std::move(result).error());
  auto thread_id = thread_id_of(*result);
  if (!thread_id) co_return Err(Error("thread/start missing threadId"));
  server.thread_id = *thread_id;
  server.thread_model = thread_model_of(*result);
  co_return std::move(*thread_id);
}

asio::awaitable<Result<CodexTurnState>> start_codex_bridge(const std::filesystem::path& cwd,
                                                           CodexAppServer& server,
                                                           const agent::AgentTurn& turn) {
  auto thread_id = co_await codex_start_thread(server, cwd);
  if (!thread_id.ok()) co_return Err(std::move(thread_id).error());
  // A turn/start while the server still runs a turn is merged into that turn.
  co_await settle_previous_turn(server);
  std::optional<std::string> model = server.default_model;
  if (turn.model && !turn.model->empty()) model = turn.model;
  std::string params = turn_start_params(*thread_id, turn.prompt, model, server.effort);
  // The request names only a model we chose; the one in effect otherwise is
  // the server's own, which its thread answer told.
  if (!model || model->empty()) model = server.thread_model;
  // What the turn starts is what an interrupt of it ends: the server and
  // what it started before (its own helpers, earlier turns' terminals) stay.
  server.process.handles.turn_began = platform::process_clock_now();
  auto id = co_await codex_send_request(server, "turn/start", params);
  if (!id.ok()) co_return Err(std::move(id).error());
  auto answer = co_await codex_await_response(server, *id, kTurnStartTimeout);
  if (!answer.ok()) co_return Err(std::move(answer).error());
  CodexTurnState state;
  state.thread_id = std::move(*thread_id);
  // Without an id in the answer nothing can be told apart; frames then all
  // count for this turn.
  if (const auto* t = answer->is_object() ? &(*answer)["turn"] : nullptr; t && t->is_object()) {
    if (auto it = t->find("id"); it != t->end() && it->is_string()) state.turn_id = *it;
  }
  if (!state.turn_id.empty()) server.open_turn_id = state.turn_id;
  server.open_turn_running = false;
  state.model = std::move(model);
  state.run_id = turn.run_id;
  if (server.resume_failure) {
    Json detail = {{"message", *server.resume_failure}, {"threadId", state.thread_id}};
    state.notices.push_back(agent::raw_event("korvel/threadResumeFailed", std::move(detail)));
    server.resume_failure.reset();
  }
  co_return state;
}

asio::awaitable<std::optional<agent::AgentEventBatch>> codex_next_events(CodexAppServer& server,
                                                                         CodexTurnState& state) {
  if (!state.notices.empty()) {
    agent::AgentEventBatch notices = std::move(state.notices);
    state.notices.clear();
    co_return notices;
  }
  auto frame = co_await codex_next_frame(server);
  if (!frame) co_return std::nullopt;
  agent::AgentEventBatch batch = map_codex_notification(state, *frame);
  if (const auto* req = std::get_if<ServerRequest>(&*frame);
      req != nullptr && is_answerable_server_request(*req)) {
    co_await keep_or_decline_request(server, *req, batch);
  }
  note_turn_progress(server, *frame);
  co_return batch;
}

asio::awaitable<Status> codex_send_approval_decision(CodexAppServer& server,
                                                     std::string_view approval_id,
                                                     cloud::ApprovalDecision decision) {
  auto it = server.approval_requests.find(std::string(approval_id));
  if (it == server.approval_requests.end()) {
    co_return Err(Error::format("codex has no pending approval request {}", approval_id));
  }
  std::string reply = approval_reply(it->second, decision);
  server.approval_requests.erase(it);
  co_return co_await codex_write_json_line(server.process.handles.stdin_pipe, reply);
}

asio::awaitable<Status> codex_turn_interrupt(CodexAppServer& server) {
  // No turn of ours runs: there is nothing to stop.
  if (!server.thread_id || !server.open_turn_id) co_return ok_status();
  if (!server.open_turn_running) {
    // The server refuses an interrupt before the turn's turn/started. Look
    // for it among the frames not yet pumped, then read ahead for it; what
    // is read stays in the backlog for the event pump.
    for (const Incoming& frame : server.backlog) {
      if (is_open_turn_frame(server, frame, "turn/completed")) co_return ok_status();
      if (is_open_turn_frame(server, frame, "turn/started")) server.open_turn_running = true;
    }
    const async::TimePoint deadline = async::now() + kTurnRunningTimeout;
    while (!server.open_turn_running) {
      TimedFrame next = co_await codex_backlog_frame_before(server, deadline);
      // Out of time or output: the interrupt's own answer says what is wrong.
      if (!next.frame) break;
      if (is_open_turn_frame(server, *next.frame, "turn/completed")) co_return ok_status();
      if (is_open_turn_frame(server, *next.frame, "turn/started")) server.open_turn_running = true;
    }
  }
  co_return co_await interrupt_turn(server, *server.thread_id, *server.open_turn_id);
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
