/*
 * Sends calls through invoke and checks what comes back. The fixture fills a CommandTable with
 * small handlers, and call() passes one CommandCall through the access policy and the table on the
 * runtime's executor, then blocks until a Catcher has the reply. The runs counter, shared by the
 * echo and quick handlers, lets a test show that a refused or unknown call reached neither of
 * them.
 */
#include "desktop/src/commands/command_table.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>

#include "desktop/src/commands/access_policy.h"
#include "desktop/src/commands/args.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

// Collects the replies of one call; a second reply is a fault the test sees.
struct Catcher {
  // Both are shared because the reply function holds its own copies: a reply that comes after
  // get() has timed out and the Catcher is gone still lands in live memory.
  std::shared_ptr<std::promise<Reply>> promise = std::make_shared<std::promise<Reply>>();
  std::shared_ptr<std::atomic<int>> count = std::make_shared<std::atomic<int>>(0);
  ReplyFn fn() {
    return [p = promise, c = count](Reply r) {
      // Setting a promise twice throws, so just the first reply is stored; later ones still raise
      // the count.
      if (c->fetch_add(1) == 0) p->set_value(std::move(r));
    };
  }
  Reply get() {
    // A promise gives out its future once, so get() may be called once per Catcher. The time limit
    // turns a lost reply into a failed comparison instead of a hung test.
    auto f = promise->get_future();
    if (f.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
      return std::string("<no reply>");
    return f.get();
  }
};

// A JSON reply becomes an empty string, so comparing it with a failure text fails the check
// instead of throwing.
std::string text_of(const Reply& r) {
  return std::holds_alternative<std::string>(r) ? std::get<std::string>(r) : "";
}

class CommandTableTest : public ::testing::Test {
 protected:
  CommandTableTest() {
    table.add_task("echo", [this](CommandCall call) -> async::awaitable<CommandResult> {
      ++runs;
      Args args(call);
      std::string text;
      args.required("text", text);
      if (auto failed = args.failure()) co_return *failed;
      co_return nlohmann::json(text);
    });
    table.add_task("fails", [](CommandCall) -> async::awaitable<CommandResult> {
      co_return Error("bottom").context("top");
    });
    table.add_task("throws", [](CommandCall) -> async::awaitable<CommandResult> {
      throw std::runtime_error("boom");
      // Never reached, but the co_return makes this lambda a coroutine; without it the exception
      // would leave the plain call, not the awaited task.
      co_return nlohmann::json();
    });
    table.add_inline("quick", [this](CommandCall call) -> CommandResult {
      ++runs;
      return nlohmann::json(call.caller.window_label);
    });
    table.add_task("plugin:event|listen", [](CommandCall) -> async::awaitable<CommandResult> {
      co_return nlohmann::json(7);
    });
  }

  Reply call(std::string name, nlohmann::json payload, Caller caller = {}) {
    Catcher c;
    CommandCall cc{
        .name = std::move(name), .payload = std::move(payload), .caller = std::move(caller)};
    invoke(table, policy, std::move(cc), c.fn(), rt.get_executor());
    Reply r = c.get();
    // Zero is allowed here because a timed-out call has counted no reply; its text already fails
    // the caller's check.
    EXPECT_LE(c.count->load(), 1);
    return r;
  }

  async::Runtime rt{2};
  CommandTable table;
  AccessPolicy policy = build_access_policy();
  // Atomic because handlers raise it on the runtime while the test body reads it.
  std::atomic<int> runs{0};
};

TEST_F(CommandTableTest, RepliesWithResultOrFailureText) {
  EXPECT_EQ(std::get<ReplyJson>(call("echo", {{"text", "hi"}})), ReplyJson("hi"));
  EXPECT_EQ(text_of(call("fails", nlohmann::json::object())), "top: bottom");
  EXPECT_EQ(text_of(call("throws", nlohmann::json::object())), "boom");
  // The handler returns the caller's window label, so this also pins the label of a default Caller
  // to "main".
  EXPECT_EQ(std::get<ReplyJson>(call("quick", nlohmann::json::object())), ReplyJson("main"));
}

TEST_F(CommandTableTest, NamesMatchExactly) {
  // Near misses of "echo": other case, added spaces, one letter short, one letter long. The
  // payload would suit echo, so a loose match would show up in runs.
  for (const char* name :
       {"Echo", "echo ", " echo", "ech", "echoo", "", "a-name-longer-than-any-command-here"}) {
    EXPECT_EQ(text_of(call(name, {{"text", "x"}})), std::string("Command ") + name + " not found")
        << name;
  }
  EXPECT_EQ(runs.load(), 0);
}

TEST_F(CommandTableTest, AccessPolicyDecidesBeforeDispatch) {
  // A granted plugin command reaches its handler; one outside the policy is
  // refused even though the table has no handler for it either.
  EXPECT_EQ(std::get<ReplyJson>(call("plugin:event|listen", nlohmann::json::object())),
            ReplyJson(7));
  EXPECT_EQ(text_of(call("plugin:opener|open_url", nlohmann::json::object())),
            "Command plugin:opener|open_url not allowed by ACL");
  // "main" is a prefix of "main2", so a grant matched by prefix would wrongly let this call
  // through.
  EXPECT_EQ(text_of(call("plugin:event|listen", nlohmann::json::object(),
                         Caller{.window_label = "main2"})),
            "Command plugin:event|listen not allowed by ACL");
  // A granted plugin command without a handler is simply unknown.
  EXPECT_EQ(text_of(call("plugin:window|title", nlohmann::json::object())),
            "Command plugin:window|title not found");
  // Desktop commands: any window while local, nothing from a remote page.
  EXPECT_EQ(
      std::get<ReplyJson>(call("quick", nlohmann::json::object(), Caller{.window_label = "other"})),
      ReplyJson("other"));
  Caller remote{.local = false, .page_url = "https://server.example/app"};
  EXPECT_EQ(text_of(call("quick", nlohmann::json::object(), remote)),
            "Command quick not allowed by ACL");
  // The one counted run is quick from window "other"; the listen handler does not count, and the
  // remote call must not have run.
  EXPECT_EQ(runs.load(), 1);
}

TEST_F(CommandTableTest, ConcurrentCallsAllGetTheirReply) {
  constexpr int kCalls = 16;
  // This form constructs each element separately, so each has its own promise. Filling the vector
  // with copies of one Catcher would make them share it.
  std::vector<Catcher> catchers(kCalls);
  for (int i = 0; i < kCalls; ++i) {
    CommandCall cc{.name = "echo", .payload = nlohmann::json{{"text", std::to_string(i)}}};
    invoke(table, policy, std::move(cc), catchers[i].fn(), rt.get_executor());
  }
  // Waiting starts after the last call is sent, and reply i must carry text i, so replies handed
  // to the wrong caller are noticed.
  for (int i = 0; i < kCalls; ++i)
    EXPECT_EQ(std::get<ReplyJson>(catchers[i].get()), std::to_string(i));
}

TEST(CommandTableNames, ListsEveryCommand) {
  CommandTable t;
  t.add_inline("b", [](CommandCall) -> CommandResult { return nlohmann::json(); });
  t.add_inline("aa", [](CommandCall) -> CommandResult { return nlohmann::json(); });
  EXPECT_TRUE(t.contains("b"));
  EXPECT_TRUE(t.contains("aa"));
  EXPECT_FALSE(t.contains("a"));
  EXPECT_EQ(t.names().size(), 2u);
  // The death check runs the statement in a child process, so a duplicate name can end that
  // process while this one goes on; the child's error output must contain "twice".
  EXPECT_DEATH(t.add_inline("aa", [](CommandCall) -> CommandResult { return nlohmann::json(); }),
               "twice");
}

}  // namespace
}  // namespace korvel::desktop
