#include "desktop/src/chat/chat_commands.h"

#include <fmt/format.h>

#include "ipc/request.h"
#include "util/json/decoder.h"
#include "util/json/util_types.h"

namespace korvel::chat {

namespace {

namespace request = ipc::request;

constexpr std::string_view kChatCommandNames[] = {"chat_warm", "chat_send", "chat_cancel",
                                                  "chat_close", "chat_decide"};

Result<ChatArgs> decode_chat_args(std::string_view name, std::string_view text) {
  const bool turn = name == "chat_warm" || name == "chat_send";
  const bool send = name == "chat_send";
  const bool stop = name == "chat_cancel" || name == "chat_close";
  const bool decide = name == "chat_decide";
  ChatArgs a;
  json::Decoder d(text);
  Status s = d.record(
      "command arguments",
      [&](json::Fields& f) {
        f.required("workspace", a.workspace);
        f.required("chatSessionId", a.chat_session_id);
        if (send) {
          f.required("messageId", a.message_id);
          f.required("content", a.content);
        }
        f.defaulted("runner", a.runner);
        if (turn) {
          f.defaulted("cwd", a.cwd);
          f.defaulted("model", a.model);
          f.defaulted("mode", a.mode);
          f.defaulted("localThreadId", a.local_thread_id);
          f.defaulted("localSessionId", a.local_session_id);
        }
        if (stop) f.defaulted("reason", a.reason);
        if (decide) {
          f.required("localApprovalId", a.local_approval_id);
          f.required("decision", a.decision);
        }
      },
      json::RecordOptions{.positional = false});
  if (s) s = d.finish();
  if (!s) {
    return Err(Error(fmt::format("invalid args for command `{}`: {}", name, s.error().message())));
  }
  return a;
}

ipc::Request chat_request(std::string_view name, ChatArgs a) {
  if (name == "chat_warm") {
    request::ChatWarm r;
    r.chat_session_id = a.chat_session_id;
    r.runner = std::move(a.runner);
    r.cwd = std::move(a.cwd);
    r.model = std::move(a.model);
    r.mode = a.mode;
    r.local_thread_id = std::move(a.local_thread_id);
    r.local_session_id = std::move(a.local_session_id);
    return r;
  }
  if (name == "chat_send") {
    request::ChatSend r;
    r.chat_session_id = a.chat_session_id;
    r.message_id = a.message_id;
    r.content = std::move(a.content);
    r.runner = std::move(a.runner);
    r.cwd = std::move(a.cwd);
    r.model = std::move(a.model);
    r.mode = a.mode;
    r.local_thread_id = std::move(a.local_thread_id);
    r.local_session_id = std::move(a.local_session_id);
    return r;
  }
  if (name == "chat_cancel") return request::ChatCancel{a.chat_session_id, a.runner, a.reason};
  if (name == "chat_close") return request::ChatClose{a.chat_session_id, a.runner, a.reason};
  request::ChatDecide r;
  r.chat_session_id = a.chat_session_id;
  r.local_approval_id = std::move(a.local_approval_id);
  r.decision = a.decision;
  r.runner = std::move(a.runner);
  return r;
}

}  // namespace

bool is_chat_command(std::string_view name) {
  for (auto n : kChatCommandNames)
    if (n == name) return true;
  return false;
}

boost::asio::awaitable<Status> chat_command(const ChatContext& context, std::string_view name,
                                            ChatArgs args) {
  if (!is_chat_command(name)) co_return Err(Error(fmt::format("unknown chat command {}", name)));
  auto socket = managed_runner::managed_daemon_socket_path(context.folders, args.workspace);
  if (!socket) co_return Err(std::move(socket).error());
  const util::Uuid session = args.chat_session_id;
  ipc::Request req = chat_request(name, std::move(args));
  if (name == "chat_warm" || name == "chat_send") {
    start_chat_relay(context.executor, context.sink, *context.state, *socket, session,
                     std::move(req));
    co_return Status{};
  }
  Status outcome = co_await chat_daemon_request(*socket, std::move(req), context.one_shot_limit);
  // The close stops the relay whatever the daemon answered: frames read
  // before the answer were forwarded, nothing after it is.
  if (name == "chat_close") context.state->remove(session);
  co_return outcome;
}

boost::asio::awaitable<Result<std::string>> run_chat_command(const ChatContext& context,
                                                             std::string_view name,
                                                             std::string args) {
  if (!is_chat_command(name)) co_return Err(Error(fmt::format("unknown chat command {}", name)));
  auto decoded = decode_chat_args(name, args);
  if (!decoded) co_return Err(std::move(decoded).error());
  Status outcome = co_await chat_command(context, name, std::move(decoded).value());
  if (!outcome) co_return Err(std::move(outcome).error());
  co_return std::string("null");
}

}  // namespace korvel::chat
