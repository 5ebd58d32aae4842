#include "desktop/src/chat/chat_registration.h"

#include <nlohmann/json.hpp>

#include "desktop/src/chat/chat_commands.h"
#include "desktop/src/chat/history_commands.h"
#include "desktop/src/commands/args.h"
#include "util/json/dom.h"
#include "util/json/util_types.h"
#include "util/json/writer.h"

namespace korvel::chat {

namespace {

using desktop::Args;
using desktop::CommandCall;
using desktop::CommandResult;

// Chat events of a relay go to the page sink of the call that started it.
class PageEventSink : public ChatEventSink {
 public:
  explicit PageEventSink(std::shared_ptr<desktop::PageSink> page) : page_(std::move(page)) {}
  void emit(std::string_view event, std::string payload_json) override {
    if (!page_) return;
    auto tree = json::parse_tree(payload_json);
    if (tree) page_->emit_event(event, *tree);
  }

 private:
  std::shared_ptr<desktop::PageSink> page_;
};

void read_chat_args(Args& args, std::string_view name, ChatArgs& a) {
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

// A record (or a list of records) as the table's JSON value.
template <typename T>
nlohmann::json record_tree(const T& value) {
  return json::parse_tree(json::to_json(value)).value();
}

CommandResult null_or(const Status& s) {
  if (!s) return s.error();
  return nlohmann::json();
}

}  // namespace

void register_chat_commands(desktop::CommandTable& table, std::shared_ptr<ChatState> state,
                            managed_runner::AppFolders folders) {
  for (std::string name : {"chat_warm", "chat_send", "chat_cancel", "chat_close", "chat_decide"}) {
    table.add_task(name,
                   [name, state, folders](CommandCall call) -> async::awaitable<CommandResult> {
                     Args args(call);
                     ChatArgs a;
                     read_chat_args(args, name, a);
                     if (auto failed = args.failure()) co_return *failed;
                     ChatContext context;
                     context.executor = co_await boost::asio::this_coro::executor;
                     context.sink = std::make_shared<PageEventSink>(call.page);
                     context.state = state;
                     context.folders = folders;
                     Status outcome = co_await chat_command(context, name, std::move(a));
                     co_return null_or(outcome);
                   });
  }
}

void register_chat_history_commands(desktop::CommandTable& table,
                                    managed_runner::AppFolders folders) {
  const auto chat_dir = managed_runner::resolve_managed_paths(folders).chat_dir;
  auto add = [&](std::string name, auto body) {
    table.add_task(name, [chat_dir, body](CommandCall call) -> async::awaitable<CommandResult> {
      Args args(call);
      co_return body(args, chat_dir);
    });
  };
  using Dir = std::filesystem::path;
  add("chat_create_session", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account;
    NewChatSession session;
    args.required("account", account);
    args.required("session", session);
    if (auto failed = args.failure()) return *failed;
    auto s = chat_create_session(dir, account, session);
    if (!s) return s.error();
    return record_tree(*s);
  });
  add("chat_list_sessions", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account;
    args.required("account", account);
    if (auto failed = args.failure()) return *failed;
    auto list = chat_list_sessions(dir, account);
    if (!list) return list.error();
    return record_tree(*list);
  });
  add("chat_get_session", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id;
    args.required("account", account);
    args.required("sessionId", id);
    if (auto failed = args.failure()) return *failed;
    auto s = chat_get_session(dir, account, id);
    if (!s) return s.error();
    return *s ? record_tree(**s) : nlohmann::json();
  });
  add("chat_rename_session", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id, title;
    args.required("account", account);
    args.required("sessionId", id);
    args.required("title", title);
    if (auto failed = args.failure()) return *failed;
    return null_or(chat_rename_session(dir, account, id, title));
  });
  add("chat_delete_session", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id;
    args.required("account", account);
    args.required("sessionId", id);
    if (auto failed = args.failure()) return *failed;
    return null_or(chat_delete_session(dir, account, id));
  });
  add("chat_set_thread_id", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id, thread;
    args.required("account", account);
    args.required("sessionId", id);
    args.required("engineThreadId", thread);
    if (auto failed = args.failure()) return *failed;
    return null_or(chat_set_thread_id(dir, account, id, thread));
  });
  add("chat_append_event", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id;
    NewChatEvent event;
    args.required("account", account);
    args.required("sessionId", id);
    args.required("event", event);
    if (auto failed = args.failure()) return *failed;
    auto e = chat_append_event(dir, account, id, event);
    if (!e) return e.error();
    return record_tree(*e);
  });
  add("chat_list_events", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, id;
    args.required("account", account);
    args.required("sessionId", id);
    if (auto failed = args.failure()) return *failed;
    auto list = chat_list_events(dir, account, id);
    if (!list) return list.error();
    return record_tree(*list);
  });
  add("chat_clear_history", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account;
    args.required("account", account);
    if (auto failed = args.failure()) return *failed;
    return null_or(chat_clear_history(dir, account));
  });
  add("chat_working_dir", [](Args& args, const Dir& dir) -> CommandResult {
    std::string account, workspace, project;
    args.required("account", account);
    args.required("workspace", workspace);
    args.required("project", project);
    if (auto failed = args.failure()) return *failed;
    auto path = chat_working_dir(dir, account, workspace, project);
    if (!path) return path.error();
    return nlohmann::json(*path);
  });
}

}  // namespace korvel::chat
