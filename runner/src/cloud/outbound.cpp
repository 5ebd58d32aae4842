#include "cloud/outbound.h"

#include <type_traits>

#include "cloud/http_client.h"
#include "cloud/post_family.h"
#include "util/log.h"

namespace korvel::cloud {

namespace log = util::log;

namespace {

using Op = OutboundRoute::Operation;

OutboundRoute run_route(Op op, const util::Uuid& run, std::string action = {}) {
  OutboundRoute r;
  r.operation = op;
  r.run_id = run;
  r.action = std::move(action);
  return r;
}

OutboundRoute chat_route(const util::Uuid& cs, std::string action) {
  OutboundRoute r;
  r.operation = Op::ChatSessionAction;
  r.chat_session_id = cs;
  r.action = std::move(action);
  return r;
}

OutboundRoute chat_message_route(const util::Uuid& cs, const util::Uuid& m, std::string action) {
  OutboundRoute r;
  r.operation = Op::ChatMessageAction;
  r.chat_session_id = cs;
  r.message_id = m;
  r.action = std::move(action);
  return r;
}

boost::asio::awaitable<void> post_queued(std::shared_ptr<RunnerTransport> t, util::Uuid run_id,
                                         nlohmann::json body, std::string key) {
  if (!t->queued_endpoint_missing.load()) {
    std::string url = run_url(*t, run_id, "queued");
    auto posted = co_await post_with_retry(t, std::move(url), std::move(body), key);
    if (posted) co_return;
    const TransportError& e = posted.error();
    const bool not_found = e.kind() == TransportError::Kind::Server && e.status() == 404;
    if (not_found && e.text().find("run_not_found") != std::string::npos) {
      log::debug(kHttpLogTarget, "queued post: run not found cloud-side; ignoring",
                 {{"run_id", run_id.to_string()}});
      co_return;
    }
    if (!not_found) {
      log::warn(kHttpLogTarget, "queued post failed; ignoring",
                {{"run_id", run_id.to_string()}, {"error", e.to_string()}});
      co_return;
    }
    if (!t->queued_endpoint_missing.exchange(true)) {
      log::info(kHttpLogTarget,
                "cloud has no runs/<id>/queued/ endpoint; disabling worktree-queue reporting for "
                "this session (falling back to accept-on-enqueue)");
    }
  }
  co_await post_accept_on_enqueue(t, run_id, std::move(key));
}

}  // namespace

OutboundRoute outbound_route(const ClientMsg& msg) {
  return std::visit(
      [](const auto& m) -> OutboundRoute {
        using T = std::decay_t<decltype(m)>;
        if constexpr (std::is_same_v<T, ClientMsg::Accept>)
          return run_route(Op::RunAction, m.run_id, "accept");
        else if constexpr (std::is_same_v<T, ClientMsg::RunQueued>)
          return run_route(Op::RunQueued, m.run_id);
        else if constexpr (std::is_same_v<T, ClientMsg::RunStarted>)
          return run_route(Op::RunAction, m.run_id, "started");
        else if constexpr (std::is_same_v<T, ClientMsg::RunEvent>)
          return run_route(Op::RunEvents, m.run_id);
        else if constexpr (std::is_same_v<T, ClientMsg::RunEvents>)
          return run_route(Op::RunEvents, m.run_id);
        else if constexpr (std::is_same_v<T, ClientMsg::ApprovalRequest>)
          return run_route(Op::RunAction, m.run_id, "approvals");
        else if constexpr (std::is_same_v<T, ClientMsg::RunAwaitingReauth>)
          return run_route(Op::RunAction, m.run_id, "awaiting-reauth");
        else if constexpr (std::is_same_v<T, ClientMsg::RunCompleted>)
          return run_route(Op::RunAction, m.run_id, "complete");
        else if constexpr (std::is_same_v<T, ClientMsg::RunPaused>)
          return run_route(Op::RunAction, m.run_id, "pause");
        else if constexpr (std::is_same_v<T, ClientMsg::RunFailed>)
          return run_route(Op::RunAction, m.run_id, "fail");
        else if constexpr (std::is_same_v<T, ClientMsg::RunCancelled>)
          return run_route(Op::RunAction, m.run_id, "cancelled");
        else if constexpr (std::is_same_v<T, ClientMsg::RunResumed>)
          return run_route(Op::RunAction, m.run_id, "resumed");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatStarted>)
          return chat_route(m.chat_session_id, "started");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatMessageStarted>)
          return chat_message_route(m.chat_session_id, m.message_id, "started");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatEvent>)
          return chat_route(m.chat_session_id, "events");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatApprovalRequest>)
          return chat_route(m.chat_session_id, "approvals");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatMessageCompleted>)
          return chat_message_route(m.chat_session_id, m.message_id, "complete");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatFailed>)
          return chat_route(m.chat_session_id, "failed");
        else if constexpr (std::is_same_v<T, ClientMsg::ChatClosed>)
          return chat_route(m.chat_session_id, "closed");
        else
          return OutboundRoute{};  // hello, heartbeat, bye
      },
      msg.value);
}

boost::asio::awaitable<TransportResult<void>> post_outbound(std::shared_ptr<RunnerTransport> t,
                                                            RunnerOutbound envelope,
                                                            PostRetry mode) {
  std::string key = envelope.id.to_string();
  OutboundRoute route = outbound_route(envelope.message);
  if (route.operation == Op::None) {
    co_return TransportError::protocol(
        "Hello/Heartbeat/Bye are not first-class messages on HTTP; they are folded into "
        "session-open/poll/close");
  }
  auto serialized = serialize_client_msg(envelope.message);
  if (!serialized) co_return std::move(serialized).error();
  nlohmann::json body = std::move(serialized).value();

  switch (route.operation) {
    case Op::RunQueued:
      co_await post_queued(t, route.run_id, std::move(body), std::move(key));
      co_return TransportResult<void>();
    case Op::RunAction:
      co_return co_await post_run_action(t, route.run_id, route.action, std::move(body),
                                         std::move(key), mode);
    case Op::RunEvents:
      co_return co_await post_run_events(t, route.run_id, std::move(body), std::move(key), mode);
    case Op::ChatSessionAction:
      co_return co_await post_chat_session_action(t, route.chat_session_id, route.action,
                                                  std::move(body), std::move(key), mode);
    case Op::ChatMessageAction:
      co_return co_await post_chat_message_action(t, route.chat_session_id, route.message_id,
                                                  route.action, std::move(body), std::move(key),
                                                  mode);
    case Op::None:
      break;
  }
  co_return TransportError::protocol("unroutable message");
}

boost::asio::awaitable<void> post_accept_on_enqueue(std::shared_ptr<RunnerTransport> t,
                                                    util::Uuid run_id,
                                                    std::string idempotency_key) {
  nlohmann::json body = nlohmann::json::object();
  body["type"] = "accept";
  body["run_id"] = run_id.to_string();
  body["workspace_state"] = {{"branch", nullptr}, {"head", nullptr}, {"dirty", false}};
  std::string key = idempotency_key + "-accept-on-enqueue";
  auto posted = co_await post_run_action(t, run_id, "accept", std::move(body), std::move(key));
  if (!posted) {
    log::warn(kHttpLogTarget, "accept-on-enqueue fallback failed; ignoring",
              {{"run_id", run_id.to_string()}, {"error", posted.error().to_string()}});
  }
}

}  // namespace korvel::cloud
