/*
 * Turns a named chat command into a daemon request and carries it out. run_chat_command takes JSON
 * text, decodes it with read_chat_args and passes the result to chat_command, which can also be
 * called directly with decoded arguments. There the workspace selects the daemon socket, and the
 * name decides between a background relay and a single awaited exchange.
 */
#include "desktop/src/chat/chat_commands.h"

#include <fmt/format.h>

#include "desktop/src/commands/args.h"
#include "ipc/request.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"

namespace korvel::chat {

namespace {

namespace request = ipc::request;

// Both entry points check against this list before doing anything else, so a new command has to be
// added here as well as to the branches below.
constexpr std::string_view kChatCommandNames[] = {"chat_warm", "chat_send", "chat_cancel",
                                                  "chat_close", "chat_decide"};

// Takes the arguments by value and moves the strings out of them. A name matching no branch ends
// up as ChatDecide, so the caller must have checked it with is_chat_command.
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

// Faults are not returned: the caller has to ask `args` for its failure before using `a`, which
// may be only partly filled. Keys that do not belong to the named command are not read.
void read_chat_args(desktop::Args& args, std::string_view name, ChatArgs& a) {
  const bool turn = name == "chat_warm" || name == "chat_send";
  args.required("workspace", a.workspace);
  args.required("chatSessionId", a.chat_session_id);
  if (name == "chat_send") {
    args.required("messageId", a.message_id);
    args.required("content", a.content);
  }
  args.optional("runner", a.runner);
  if (turn) {
    args.optional("cwd", a.cwd);
    args.optional("model", a.model);
    args.optional("mode", a.mode);
    args.optional("localThreadId", a.local_thread_id);
    args.optional("localSessionId", a.local_session_id);
  }
  if (name == "chat_cancel" || name == "chat_close") args.optional("reason", a.reason);
  if (name == "chat_decide") {
    args.required("localApprovalId", a.local_approval_id);
    args.required("decision", a.decision);
  }
}

bool is_chat_command(std::string_view name) {
  for (auto n : kChatCommandNames)
    if (n == name) return true;
  return false;
}

// The context and the name are held by reference across the wait, so the caller must keep both
// alive until the coroutine finishes.
boost::asio::awaitable<Status> chat_command(const ChatContext& context, std::string_view name,
                                            ChatArgs args) {
  if (!is_chat_command(name)) co_return Err(Error(fmt::format("unknown chat command {}", name)));
  auto socket = managed_runner::managed_daemon_socket_path(context.folders, args.workspace);
  if (!socket) co_return Err(std::move(socket).error());
  // The id is copied and the socket path worked out before the arguments are moved into the
  // request; chat_close still needs the id afterwards.
  const util::Uuid session = args.chat_session_id;
  ipc::Request req = chat_request(name, std::move(args));
  // Success here means that the relay was started, not that the daemon was reached. Later failures
  // arrive as chat error events through the sink.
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
  // The name is checked before the JSON, so an unknown command with broken arguments is reported
  // as unknown.
  if (!is_chat_command(name)) co_return Err(Error(fmt::format("unknown chat command {}", name)));
  auto payload = json::parse_tree(args);
  if (!payload) {
    co_return Err(Error(fmt::format("invalid args for command `{}`: {}", name,
                                    payload.error().message())));
  }
  desktop::CommandCall call{.name = std::string(name), .payload = std::move(payload).value()};
  desktop::Args reader(call);
  ChatArgs decoded;
  read_chat_args(reader, name, decoded);
  // Leaving here keeps a bad argument from reaching chat_command, so no socket path is resolved
  // and no daemon is contacted.
  if (auto failed = reader.failure()) co_return Err(*failed);
  Status outcome = co_await chat_command(context, name, std::move(decoded));
  if (!outcome) co_return Err(std::move(outcome).error());
  co_return std::string("null");
}

}  // namespace korvel::chat
