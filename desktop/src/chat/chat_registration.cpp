/*
 * Adds the chat and chat history commands to the command table as coroutine tasks. A chat call is
 * decoded, given a context built from the shared state and its own page, and handed to
 * chat_command. Relays started that way report back through PageEventSink, while history calls go
 * straight to their handler with the chat folder.
 */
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
  // Without a page the event is dropped, as is a payload that does not parse. The parse is a check
  // alone; its result is discarded and the original text is delivered.
  void emit(std::string_view event, std::string payload_json) override {
    if (!page_) return;
    // The frame's own text: the page gets its members in the daemon's order.
    if (json::parse_tree(payload_json)) page_->deliver_event(event, std::move(payload_json));
  }

 private:
  std::shared_ptr<desktop::PageSink> page_;
};

// Success becomes JSON null, and a failure keeps its error.
CommandResult null_or(const Status& s) {
  if (!s) return s.error();
  return nlohmann::json();
}

}  // namespace

void register_chat_commands(desktop::CommandTable& table, std::shared_ptr<ChatState> state,
                            managed_runner::AppFolders folders) {
  for (std::string name : {"chat_warm", "chat_send", "chat_cancel", "chat_close", "chat_decide"}) {
    // The captures live in the lambda object, not in the coroutine frame, so that object must stay
    // alive while a call is running.
    table.add_task(name,
                   [name, state, folders](CommandCall call) -> async::awaitable<CommandResult> {
                     Args args(call);
                     ChatArgs a;
                     read_chat_args(args, name, a);
                     if (auto failed = args.failure()) co_return *failed;
                     ChatContext context;
                     // Relays are spawned on the executor this call runs on and continue after the
                     // call has answered.
                     context.executor = co_await boost::asio::this_coro::executor;
                     context.sink = std::make_shared<PageEventSink>(call.page);
                     // All calls share one state, which is how a chat_close can stop a relay that
                     // an earlier chat_send started.
                     context.state = state;
                     context.folders = folders;
                     Status outcome = co_await chat_command(context, name, std::move(a));
                     co_return null_or(outcome);
                   });
  }
}

void register_chat_history_commands(desktop::CommandTable& table,
                                    managed_runner::AppFolders folders) {
  // The folder is resolved once, at registration, and copied into each handler.
  const auto chat_dir = managed_runner::resolve_managed_paths(folders).chat_dir;
  for (std::string_view name : chat_history_command_names()) {
    table.add_task(std::string(name),
                   [chat_dir](CommandCall call) -> async::awaitable<CommandResult> {
                     // There is no co_await here, so the history work runs to its end on the
                     // thread that took up the task.
                     co_return run_chat_history_command(call, chat_dir);
                   });
  }
}

}  // namespace korvel::chat
