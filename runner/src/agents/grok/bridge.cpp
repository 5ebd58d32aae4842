/*
 * Carries JSON-RPC lines to and from one grok process and turns what comes back into agent event
 * batches. A request takes its id from a counter in the bridge; await_grok_response then reads the
 * frame queue until that id is answered and puts unrelated frames in a backlog. The handshake must
 * succeed before a prompt is sent, and next_grok_event drains the backlog before the queue, so
 * frames keep their arrival order. Permission requests are either answered on the spot or stored
 * under an approval id until grok_send_approval_decision settles them.
 */
#include "agents/grok/bridge.h"

#include <utility>

#include "agents/core/bridge_support.h"
#include "agents/core/permission_request.h"
#include "agents/core/shutdown.h"
#include "agents/core/supervision.h"
#include "agents/grok/schema.h"
#include "util/async/select.h"
#include "util/json/dom.h"
#include "util/log.h"

namespace korvel::grok {

namespace log = util::log;
using Json = nlohmann::json;

namespace {

constexpr agent::AcpMappingTexts kGrokTexts{"grok ACP error: ", "grok stopReason: "};

// The name begins the shutdown log messages, such as "grok exited gracefully", which the tests
// look for.
constexpr agent::ShutdownProfile kGrokShutdown{"grok", kBridgeTarget, /*close_stdin=*/true,
                                               /*long_wait_after_kill=*/false};

// A closed stdin leaves no pipe to dereference, so the check turns a late write into an ordinary
// error for the caller.
boost::asio::awaitable<Status> write_line(GrokBridge& bridge, const std::string& line) {
  if (!bridge.process.stdin_pipe) co_return Err(Error("grok stdin closed"));
  co_return co_await grok_write_json_line(*bridge.process.stdin_pipe, line);
}

// The answer to request `id`: its "id" is that number, or null for an error
// the agent could not tie to a request. Anything else belongs to the stream.
bool answers(const Json& frame, std::uint64_t id) {
  if (!frame.is_object()) return false;
  auto it = frame.find("id");
  if (it == frame.end()) return false;
  // The integer check matters because nlohmann compares numbers across types: 2.0 would otherwise
  // equal id 2. A string id "2" does not match either.
  if (it->is_number_integer() && *it == Json(id)) return true;
  if (it->is_null()) {
    auto e = frame.find("error");
    // An "error" member that is null counts as no error, here and in await_grok_response.
    return e != frame.end() && !e->is_null();
  }
  return false;
}

// An error {"code":-32000,"message":"not logged in"} gives "not logged in"; one without a string
// message, such as [1], is dumped whole as "[1]".
std::string rpc_error_text(const Json& error) {
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return m->get<std::string>();
  }
  return json::dump(error);
}

// The answer carrying `decision` to a permission request frame.
std::string decision_reply(const Json& request, cloud::ApprovalDecision decision) {
  // at() throws when there is no "id", so pass only frames that is_acp_permission_request has
  // accepted. The id goes back as the JSON value it came as: 7 stays a number and "perm-2" a
  // string.
  const Json& id = request.at("id");
  auto p = request.find("params");
  std::optional<std::string> option =
      p == request.end() ? std::nullopt : agent::acp_option_for_decision(*p, decision);
  // Missing params and a decision that matches no offered option end alike, in the cancelled
  // outcome.
  return option ? build_permission_reply(id, *option) : build_permission_cancelled(id);
}

// A permission request the runner decides: its event, then its approval
// request. After the turn's end nobody decides it: it is declined at once so
// that grok does not wait for ever.
boost::asio::awaitable<agent::AgentEventBatch> permission_approval(GrokBridge& bridge,
                                                                   GrokTurn& turn, Json frame) {
  // A named null lets the conditional below yield a reference in both cases, so the params are not
  // copied.
  static const Json kNoParams;
  auto p = frame.find("params");
  agent::PermissionApproval approval =
      agent::acp_permission_approval(p == frame.end() ? kNoParams : *p);
  // The frame is not moved here because it is needed again, either for the decline or for
  // pending_permissions.
  agent::AgentEventBatch batch = agent::acp_turn_event(turn, "session/request_permission", frame);
  // An empty batch is the sign that the turn takes no more events. Nothing is stored on this path,
  // so no decision can later refer to this request, and a failed write can only be logged because
  // the return type carries no error.
  if (batch.empty()) {
    const std::string declined = decision_reply(frame, cloud::ApprovalDecision::Decline);
    Status written = co_await write_line(bridge, declined);
    if (!written.ok()) {
      log::warn(kBridgeTarget, fmt::format("grok permission answer failed: {}", written.error()));
    }
    co_return batch;
  }
  // The key is a fresh UUID and not grok's own id, which may be a number or a string: 7 and "7"
  // would collide as map keys.
  std::string approval_id = util::Uuid::new_v4().to_string();
  // Stored before the event is handed out, so a decision made at once finds its request. The id is
  // moved from only afterwards, into the event.
  bridge.pending_permissions[approval_id] = std::move(frame);
  batch.push_back(agent::ApprovalRequestEvent{std::move(approval_id), approval.kind,
                                              std::move(approval.params),
                                              std::move(approval.reason)});
  co_return batch;
}

}  // namespace

GrokBridge new_grok_bridge_state(GrokProcess process, std::optional<std::string> model,
                                 std::optional<std::string> starting_session_id) {
  GrokBridge b;
  // non_empty turns "" into no value, which keeps the rule that model and session_id are never
  // empty strings.
  b.model = agent::non_empty(std::move(model));
  b.session_id = agent::non_empty(std::move(starting_session_id));
  b.process = std::move(process.handles);
  b.frames = std::move(process.frames);
  return b;
}

Result<GrokBridge> spawn_grok_bridge(const config::GrokSection& section,
                                     const std::optional<std::string>& model_override,
                                     const std::filesystem::path& workspace,
                                     const std::optional<std::string>& starting_session_id,
                                     agent::SharedStderrTail stderr_tail,
                                     const boost::asio::any_io_executor& executor,
                                     bool answers_permissions_itself) {
  TRY_ASSIGN(GrokProcess process,
             spawn_grok_process(section, workspace, std::move(stderr_tail), executor));
  // An override of "" still wins over the section's default; new_grok_bridge_state then reduces it
  // to no model at all.
  std::optional<std::string> model = model_override ? model_override : section.model_default;
  GrokBridge bridge =
      new_grok_bridge_state(std::move(process), std::move(model), starting_session_id);
  bridge.answers_permissions_itself = answers_permissions_itself;
  return bridge;
}

boost::asio::awaitable<Result<bool>> grok_answer_permission(GrokBridge& bridge, const Json& frame) {
  if (!is_acp_permission_request(frame)) co_return false;
  // This refers into the caller's frame, which must therefore stay alive and unmoved until the
  // coroutine has finished.
  const Json& request_id = frame.at("id");
  auto p = frame.find("params");
  // When both kinds are offered, allow_always is taken before allow_once, whatever their order in
  // the list.
  std::optional<std::string> option = choose_permission_option(p == frame.end() ? Json() : *p);
  std::string reply;
  if (option) {
    reply = build_permission_reply(request_id, *option);
  } else {
    // Left unanswered, the agent would wait for ever; the protocol's cancelled
    // outcome tells it no choice was made.
    log::warn(kBridgeTarget,
              "grok session/request_permission offered no options; cannot auto-approve");
    reply = build_permission_cancelled(request_id);
  }
  Status written = co_await write_line(bridge, reply);
  if (!written.ok()) co_return Err(std::move(written).error());
  co_return true;
}

boost::asio::awaitable<Result<Json>> await_grok_response(GrokBridge& bridge, std::uint64_t id,
                                                         async::Duration timeout) {
  // The deadline is fixed once, before the loop, so a steady flow of unrelated frames cannot
  // prolong the wait.
  const async::TimePoint deadline = async::now() + timeout;
  for (;;) {
    auto r = co_await async::select_biased(async::recv(bridge.frames), async::until(deadline));
    // Index 1 is the deadline and index 0 the queue, following the argument order above.
    if (r.index() == 1) co_return Err(Error("grok response timed out"));
    auto& received = std::get<0>(r);
    if (!received) co_return Err(Error("grok stdout closed while awaiting response"));
    Json frame = std::move(*received);
    if (!bridge.answers_permissions_itself && is_acp_permission_request(frame)) {
      // Decided by the runner once the turn's events flow.
      bridge.backlog.push_back(std::move(frame));
      continue;
    }
    // Answered while still waiting, since grok may hold back its response until it has the
    // permission; both sides would then wait until the timeout. A request handled here does not
    // enter the backlog, so it yields no event.
    Result<bool> handled = co_await grok_answer_permission(bridge, frame);
    if (!handled.ok()) co_return Err(std::move(handled).error());
    if (*handled) continue;
    // With id 2 awaited, a response with id 99 goes to the backlog. So does a matching frame with
    // neither an error nor a result, and the wait goes on.
    if (answers(frame, id)) {
      auto e = frame.find("error");
      if (e != frame.end() && !e->is_null()) {
        co_return Err(Error("grok rpc error: " + rpc_error_text(*e)));
      }
      auto res = frame.find("result");
      if (res != frame.end()) co_return Json(*res);
    }
    bridge.backlog.push_back(std::move(frame));
  }
}

boost::asio::awaitable<Result<std::optional<std::string>>> grok_warm_session(
    GrokBridge& bridge, const std::string& cwd) {
  // Each flag is set only after its answer has been accepted. A failed step is therefore sent
  // again, under a new id, by the next call, while a finished one is skipped.
  if (!bridge.initialized) {
    const std::uint64_t id = bridge.next_request_id++;
    const std::string line = build_grok_initialize(id);
    Status w = co_await write_line(bridge, line);
    if (!w.ok()) co_return Err(std::move(w).error());
    Result<Json> answer = co_await await_grok_response(bridge, id);
    if (!answer.ok()) co_return Err(std::move(answer).error().context("grok initialize failed"));
    bridge.initialized = true;
  }
  if (!bridge.session_ready) {
    const std::uint64_t id = bridge.next_request_id++;
    const std::string line = build_grok_session_new(id, cwd, bridge.model);
    Status w = co_await write_line(bridge, line);
    if (!w.ok()) co_return Err(std::move(w).error());
    Result<Json> answer = co_await await_grok_response(bridge, id);
    if (!answer.ok()) co_return Err(std::move(answer).error().context("grok session/new failed"));
    // An id named by grok replaces the starting session id; without one, the starting id stands,
    // and only when there is neither does the step fail.
    if (auto found = agent::non_empty(extract_acp_session_id(*answer))) bridge.session_id = found;
    if (!bridge.session_id) co_return Err(Error("grok session/new returned no sessionId"));
    bridge.session_ready = true;
  }
  co_return bridge.session_id;
}

boost::asio::awaitable<Result<GrokTurn>> start_grok_bridge(GrokBridge& bridge,
                                                           const std::string& cwd,
                                                           const agent::AgentTurn& turn) {
  // Set before warming because session/new carries the model. Once the session is ready, a new
  // model changes only what the turn reports. An empty one leaves the current model in place.
  if (turn.model && !turn.model->empty()) bridge.model = turn.model;
  Result<std::optional<std::string>> warm = co_await grok_warm_session(bridge, cwd);
  if (!warm.ok()) co_return Err(std::move(warm).error());
  if (!bridge.session_id) co_return Err(Error("grok session id missing after warm"));
  const std::uint64_t id = bridge.next_request_id++;
  const std::string line = build_grok_session_prompt(id, *bridge.session_id, turn.prompt);
  Status w = co_await write_line(bridge, line);
  if (!w.ok()) co_return Err(std::move(w).error());
  GrokTurn out;
  out.session_id = *bridge.session_id;
  out.model = bridge.model;
  out.run_id = turn.run_id;
  co_return out;
}

agent::AgentEventBatch map_grok_session_update(GrokTurn& turn, const agent::AcpMessage& frame) {
  return agent::map_acp_session_update(turn, frame, kGrokTexts);
}

agent::AgentEventBatch grok_turn_event(GrokTurn& turn, std::string kind, Json payload) {
  return agent::acp_turn_event(turn, std::move(kind), std::move(payload));
}

boost::asio::awaitable<std::optional<agent::AgentEventBatch>> next_grok_event(GrokBridge& bridge,
                                                                              GrokTurn& turn) {
  // Frames that map to nothing are skipped here, so a returned batch holds at least one event.
  for (;;) {
    Json frame;
    if (!bridge.backlog.empty()) {
      frame = std::move(bridge.backlog.front());
      bridge.backlog.pop_front();
    } else {
      auto received = co_await bridge.frames.recv();
      if (!received) co_return std::nullopt;
      frame = std::move(*received);
    }
    agent::AgentEventBatch batch;
    if (!bridge.answers_permissions_itself && is_acp_permission_request(frame)) {
      agent::AgentEventBatch asked = co_await permission_approval(bridge, turn, std::move(frame));
      batch = std::move(asked);
    } else if (is_acp_permission_request(frame)) {
      // A failed answer is only logged, and the event is still produced. The frame is moved into
      // it afterwards, since the answer reads its id and params.
      Result<bool> answered = co_await grok_answer_permission(bridge, frame);
      if (!answered.ok()) {
        log::warn(kBridgeTarget, fmt::format("grok auto-approve failed: {}", answered.error()));
      }
      batch = grok_turn_event(turn, "session/request_permission", std::move(frame));
    } else {
      batch = map_grok_session_update(turn, agent::classify_acp_frame(frame));
    }
    if (!batch.empty()) co_return batch;
  }
}

boost::asio::awaitable<Status> grok_send_approval_decision(GrokBridge& bridge,
                                                           std::string_view approval_id,
                                                           cloud::ApprovalDecision decision) {
  if (bridge.answers_permissions_itself) {
    log::error(kBridgeTarget,
               "grok bridge received an approval decision but approvals are auto-answered inline; "
               "refusing to silently drop it",
               {{"approval_id", approval_id}});
    co_return Err(Error::format("grok bridge received approval {} but approvals are auto-answered",
                                approval_id));
  }
  auto it = bridge.pending_permissions.find(std::string(approval_id));
  if (it == bridge.pending_permissions.end()) {
    co_return Err(Error::format("grok has no pending approval request {}", approval_id));
  }
  // The reply is built before the erase, which destroys the stored frame. The erase comes before
  // the write, so a second decision for the same id is refused even while the first write is
  // pending or after it has failed.
  const std::string line = decision_reply(it->second, decision);
  bridge.pending_permissions.erase(it);
  co_return co_await write_line(bridge, line);
}

boost::asio::awaitable<Status> grok_turn_control(GrokBridge& bridge) {
  co_return co_await agent::interrupt_agent_process(bridge.process, agent::grok_supervision());
}

boost::asio::awaitable<void> shutdown_grok(GrokBridge& bridge, async::Duration grace) {
  co_await agent::shutdown_agent_process(bridge.process, grace, kGrokShutdown);
}

}  // namespace korvel::grok
