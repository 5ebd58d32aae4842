// The desktop's command table: what the web front end can call, and how one call
// reaches its handler and gets its one reply.
//
// A page call carries a command name, a payload (a JSON object of named
// arguments, or a raw byte body) and the caller (window and webview labels, and
// whether the page is served from the app's own origin). `invoke` checks the
// call against the access policy (plugin commands, and every command of a page
// that is not local), looks the name up and runs the handler; the reply
// callback is called exactly once, with a JSON value (null when the command has
// none) or one failure text. Reply values keep their members in the order they
// were written, up to the page: a record with a fixed member order is written
// in it (reply_from_text keeps a writer's order).
//
// Areas register their commands with a `register_<area>_commands(CommandTable&,
// ...)` function that captures the area's state in the handlers:
//
//   void register_chat_commands(CommandTable& t, std::shared_ptr<ChatState> s) {
//     t.add_task("chat_list_sessions", [s](CommandCall call) -> async::awaitable<CommandResult> {
//       Args args(call);
//       std::string account;
//       args.required("account", account);
//       if (auto failed = args.failure()) co_return std::move(*failed);
//       co_return co_await list_sessions(*s, account);   // Result<ReplyJson>
//     });
//   }
//
// Task commands run as their own task on the runtime's executor and nothing
// waits for them; inline commands run to their reply on the delivering thread
// and must never block (no network, no process).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "util/async/waker.h"
#include "util/result.h"

namespace korvel::desktop {

class AccessPolicy;

// Who made a call: the labels of the window and webview that hold the page,
// whether the page is served from the app's own origin, and the page's URL.
struct Caller {
  std::string window_label = "main";
  std::string webview_label = "main";
  bool local = true;
  std::string page_url{};
};

// What a command can push to the pages besides its reply. The shell implements
// it; a handler that keeps it past its reply keeps the shell's pages reachable,
// so it holds it by shared pointer. Both calls may come from any thread.
class PageSink {
 public:
  virtual ~PageSink() = default;
  // A named event to every page that listens for it. `payload_json` is the
  // payload's JSON text: the page gets its members in this text's order.
  virtual void deliver_event(std::string_view event, std::string payload_json) = 0;
  // One message (JSON text) on a channel the calling page opened (see
  // Args::channel). `on_closed` runs, on any thread, when the page no longer
  // holds that channel: it closed it, or navigated away.
  virtual void deliver_channel(std::uint64_t channel_id, std::string message_json,
                               std::function<void()> on_closed) = 0;

  void emit_event(std::string_view event, const nlohmann::json& payload) {
    deliver_event(event, payload.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  void send_channel(std::uint64_t channel_id, const nlohmann::json& message) {
    deliver_channel(channel_id,
                    message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace), {});
  }
};

// A raw byte body, for commands whose page side sends bytes instead of named
// arguments.
struct BytesPayload {
  std::string bytes;
};
using Payload = std::variant<nlohmann::json, BytesPayload>;

struct CommandCall {
  std::string name;
  Payload payload = nlohmann::json::object();
  Caller caller{};
  std::shared_ptr<PageSink> page{};  // null where no page can receive (tests)
};

// A command's JSON value. Object members keep their insertion order, which is
// the order the page sees (a generic nlohmann::json converts with its own,
// sorted, order).
using ReplyJson = nlohmann::ordered_json;

// A command's outcome: its JSON result, or an Error whose whole chain
// (Error::full) is the failure text the page sees.
using CommandResult = Result<ReplyJson>;
using TaskHandler = std::function<async::awaitable<CommandResult>(CommandCall)>;
using InlineHandler = std::function<CommandResult(CommandCall)>;
// The one reply of a call: a JSON value, or the failure text.
using Reply = std::variant<ReplyJson, std::string>;
using ReplyFn = std::function<void(Reply)>;

// The value of one JSON text with its members in the text's order (a record
// writer's output keeps its fixed order on the way to the page); a text that
// is not JSON fails with "reply is not JSON".
CommandResult reply_from_text(std::string_view text);

class CommandTable {
 public:
  // Adds a command. Names are exact and case-sensitive; adding a name twice is
  // a programming fault and aborts.
  void add_task(std::string name, TaskHandler handler);
  void add_inline(std::string name, InlineHandler handler);

  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> names() const;

  // Runs one call whose access was already decided: answers false, without
  // replying, when no command has the name; otherwise starts the handler (a
  // task on `executor`, or inline) and answers true. `reply` is then called
  // exactly once, from whichever thread finishes the handler.
  bool dispatch(CommandCall call, ReplyFn reply, const async::executor& executor) const;

 private:
  struct Entry {
    std::string name;
    TaskHandler task;
    InlineHandler inline_handler;
  };
  const Entry* find(std::string_view name) const;
  void add(Entry entry);

  // Grouped by name length, so a name of a length no command has is refused
  // without touching any text.
  std::vector<std::vector<Entry>> by_length_;
};

// Handles one page call end to end: the access check, then the table. The
// reply texts for a refused or unknown call are "Command {} not allowed by
// ACL" and "Command {} not found", the name as sent.
void invoke(const CommandTable& table, const AccessPolicy& policy, CommandCall call, ReplyFn reply,
            const async::executor& executor);

// The failure text of a refused call.
std::string acl_refusal(std::string_view name);

}  // namespace korvel::desktop
