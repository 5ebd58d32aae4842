/*
 * Registers commands and carries each call from the access check to its handler and back to one
 * reply. invoke() asks the policy first, then hands the call to dispatch(), which runs an inline
 * handler on the spot or spawns run_task() on the executor. Both paths turn exceptions derived
 * from std::exception into error results, and to_reply() makes either a JSON value or a failure
 * text of them. Lookups take no lock, so registration has to be finished before calls arrive from
 * other threads.
 */
#include "desktop/src/commands/command_table.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

#include "desktop/src/commands/access_policy.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

Reply to_reply(CommandResult result) {
  if (result.ok()) return std::move(result).value();
  return result.error().full();
}

// The task that owns one call from its start to its reply. The reply is given
// exactly once: a handler that throws (a fault, errors are values) still
// answers, and a task cancelled by the runtime's shutdown answers too, so no
// page promise is left pending.
async::awaitable<void> run_task(TaskHandler handler, CommandCall call, ReplyFn reply) {
  bool replied = false;
  struct Guard {
    bool& replied;
    ReplyFn& reply;
    std::string& name;
    ~Guard() {
      if (!replied) reply(Reply(std::string("command ") + name + " was cancelled"));
    }
  };
  // The name is copied because `call` is moved into the handler, and declared before the guard
  // because locals are destroyed in reverse order: the guard's destructor still reads it.
  std::string name = call.name;
  Guard guard{replied, reply, name};
  CommandResult result;
  try {
    result = co_await handler(std::move(call));
  } catch (const boost::system::system_error& e) {
    // Cancellation is passed on instead of becoming an ordinary failure; as it leaves, the guard
    // sends the "was cancelled" reply. This clause has to stand before the one for std::exception,
    // which is a base of system_error.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    result = Err(Error(e.what()));
  } catch (const std::exception& e) {
    result = Err(Error(e.what()));
  }
  // Set before the call, so that a reply callback that throws is not called a second time by the
  // guard.
  replied = true;
  reply(to_reply(std::move(result)));
}

}  // namespace

void CommandTable::add(Entry entry) {
  if (contains(entry.name)) {
    std::fprintf(stderr, "desktop command %s registered twice\n", entry.name.c_str());
    std::abort();
  }
  std::size_t len = entry.name.size();
  // The index is the name's length, so a name of 9 bytes needs 10 groups; those in between stay
  // empty. Growing moves entries, which makes pointers from an earlier find() invalid.
  if (by_length_.size() <= len) by_length_.resize(len + 1);
  by_length_[len].push_back(std::move(entry));
}

void CommandTable::add_task(std::string name, TaskHandler handler) {
  add({.name = std::move(name), .task = std::move(handler), .inline_handler = {}});
}

void CommandTable::add_inline(std::string name, InlineHandler handler) {
  add({.name = std::move(name), .task = {}, .inline_handler = std::move(handler)});
}

const CommandTable::Entry* CommandTable::find(std::string_view name) const {
  if (name.size() >= by_length_.size()) return nullptr;
  for (const Entry& e : by_length_[name.size()])
    if (e.name == name) return &e;
  return nullptr;
}

// Names come out by length, shortest first, and within one length in the order they were added.
std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& group : by_length_)
    for (const Entry& e : group) out.push_back(e.name);
  return out;
}

bool CommandTable::dispatch(CommandCall call, ReplyFn reply,
                            const async::executor& executor) const {
  const Entry* e = find(call.name);
  if (e == nullptr) return false;
  if (e->inline_handler) {
    CommandResult result = Err(Error("command failed"));
    try {
      result = e->inline_handler(std::move(call));
    } catch (const std::exception& ex) {
      result = Err(Error(ex.what()));
    }
    reply(to_reply(std::move(result)));
    return true;
  }
  // The coroutine takes its parameters by value, so the handler, call and reply live in its frame
  // and outlast this function.
  async::spawn(executor, run_task(e->task, std::move(call), std::move(reply)));
  return true;
}

CommandResult reply_from_text(std::string_view text) {
  // With exceptions switched off, a text that does not parse gives a discarded value, which the
  // next line turns into an error.
  ReplyJson value = ReplyJson::parse(text, nullptr, false);
  if (value.is_discarded()) return Err(Error("reply is not JSON"));
  return value;
}

std::string acl_refusal(std::string_view name) {
  std::string out = "Command ";
  out.append(name).append(" not allowed by ACL");
  return out;
}

void invoke(const CommandTable& table, const AccessPolicy& policy, CommandCall call, ReplyFn reply,
            const async::executor& executor) {
  // Access is decided before the name is looked up, so a caller without a grant gets the same
  // refusal whether or not the command exists.
  if (policy.needs_check(call.name, call.caller) && !policy.resolve(call.name, call.caller)) {
    reply(Reply(acl_refusal(call.name)));
    return;
  }
  // Copied for the "not found" text, since `call` has been moved from by the time that is written.
  std::string name = call.name;
  // dispatch() only moves from `reply` when it takes the call.
  if (!table.dispatch(std::move(call), reply, executor))
    reply(Reply("Command " + name + " not found"));
}

}  // namespace korvel::desktop
