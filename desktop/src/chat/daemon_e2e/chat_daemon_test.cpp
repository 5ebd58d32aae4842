// One chat turn from the desktop's side against the real `korvel __run`: the
// managed daemon of a workspace (started as the desktop starts it), a runner
// enrolled in the fake cloud, and the fake Codex app server as its agent. The
// relay's frames are kept the way the front end keeps them, in history.db.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "daemon/daemon_test_support.h"
#include "desktop/src/chat/chat_commands.h"
#include "desktop/src/chat/history_commands.h"
#include "desktop/src/chat/relay_test_support.h"
#include "desktop/src/managed_runner/managed_daemon.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/async/async.h"

namespace korvel::chat {
namespace {

using namespace std::chrono_literals;

using PageEvents = test::RecordingSink;

// Tells whether the recorded events contain an end of the turn. An error event counts as one, so
// the polling loop stops early on a failure instead of running to its limit. The result is found
// by plain text search, which relies on payloads having no space after the colon.
bool ends_turn(const std::vector<std::pair<std::string, std::string>>& events) {
  for (const auto& [name, payload] : events) {
    if (name == kChatErrorEvent) return true;
    if (payload.find(R"("result":"chat_message_completed")") != std::string::npos) return true;
    if (payload.find(R"("result":"chat_failed")") != std::string::npos) return true;
  }
  return false;
}

// The agent's side of one turn: the handshake, a thread, a turn, and then a message that comes
// first as the delta "Hi" and then whole as "Hi there", the text the test looks for in the frames.
constexpr const char* kCodexTurn = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hi"}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Hi there"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
hang
)";

// Prepares the cloud, the runner and its configuration, starts the daemon, plays one turn, stores
// its frames and closes the session. As a child subreaper the test process, rather than init,
// becomes the parent of descendants whose own parent has exited.
TEST(ChatWithTheRealDaemon, FramesReachThePageAndTheHistory) {
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  testing::FakeCloudOptions options;
  options.poll_hold = 500ms;
  testing::FakeCloud cloud(options);
  ASSERT_TRUE(cloud.start().ok());

  testing::TempDir tmp;
  std::filesystem::create_directories(tmp / "res" / "bin");
  std::filesystem::create_symlink(KORVEL_BINARY, tmp / "res" / "bin" / "korvel");
  const managed_runner::AppFolders folders{tmp / "app", tmp / "res"};
  auto ws = managed_runner::resolve_workspace_paths(folders, "ws");
  ASSERT_TRUE(ws.ok());
  // Built from the same folders and workspace name that the daemon is started with below, so the
  // configuration saved here belongs to that workspace.
  const config::Paths paths{ws->config_dir, ws->data_dir, ws->data_dir / "runtime"};

  const auto agent = tmp / "agent";
  std::filesystem::create_directories(agent);
  std::filesystem::create_symlink(FAKE_CODEX, agent / "codex");
  korvel::testing::write_file(agent / "script", kCodexTurn);
  auto runner = daemon::test::enrolled_runner(cloud, paths, "desk");
  ASSERT_TRUE(korvel::testing::make_repo(runner.workspace.working_dir).ok());
  runner.codex.binary = (agent / "codex").string();
  // The runner must be enrolled and its binary pointed at the fake agent before this save, and the
  // save must come before the daemon starts.
  daemon::test::save(paths, daemon::test::config_for(cloud.base_url(), {runner}));

  async::Runtime rt(2);
  managed_runner::DaemonState daemons;
  // 200 attempts with pauses of 50 ms allow about ten seconds of waiting for the daemon to become
  // ready.
  auto started = rt.block_on(managed_runner::managed_start_daemon(
      daemons, folders, "ws", managed_runner::ReadinessOptions{.attempts = 200, .pause = 50ms}));
  ASSERT_TRUE(started.ok()) << started.error().full();

  auto page = std::make_shared<PageEvents>();
  ChatContext context;
  context.executor = rt.get_executor();
  context.sink = page;
  context.state = std::make_shared<ChatState>();
  context.folders = folders;
  const std::string session = "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81";
  const nlohmann::json send = {{"workspace", "ws"},
                               {"chatSessionId", session},
                               {"messageId", "0a4c7e21-93b5-4f68-8d10-6e2b9c3f5a47"},
                               {"content", "hello"},
                               {"runner", "desk"}};
  // Success here only means that the relay was started; how the turn went shows in the page's
  // events.
  auto sent = rt.block_on(run_chat_command(context, "chat_send", send.dump()));
  ASSERT_TRUE(sent.ok()) << sent.error().message();
  // At most 6000 rounds of 10 ms, about a minute.
  for (int i = 0; i < 6000 && !ends_turn(page->events()); ++i) std::this_thread::sleep_for(10ms);
  // One snapshot serves all the checks and the storing below, so they see the same frames.
  const auto events = page->events();
  ASSERT_TRUE(ends_turn(events)) << "no ending frame";
  std::string all;
  for (const auto& [name, payload] : events) all += name + " " + payload + "\n";
  // Turns away a turn that ended in an error event, which ends_turn() accepts, and prints
  // everything received.
  for (const auto& [name, payload] : events) ASSERT_EQ(name, kChatFrameEvent) << all;
  EXPECT_NE(all.find(R"("result":"chat_message_started")"), std::string::npos) << all;
  EXPECT_NE(all.find(R"("result":"chat_message_completed")"), std::string::npos) << all;
  EXPECT_NE(all.find("Hi there"), std::string::npos) << all;

  // What the page does with them: one history event per frame, read back in order.
  const auto chat_dir = managed_runner::resolve_managed_paths(folders).chat_dir;
  // The history gives the stored session an id of its own, and the events are filed under that id,
  // not under the chat session's.
  auto stored = chat_create_session(chat_dir, "dev@example.com",
                                    NewChatSession{"first chat", "ws", "proj", ""});
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  for (const auto& [name, payload] : events) {
    auto e = chat_append_event(chat_dir, "dev@example.com", stored->id,
                               NewChatEvent{"event", payload, std::nullopt, std::nullopt});
    ASSERT_TRUE(e.ok()) << e.error().message();
  }
  auto listed = chat_list_events(chat_dir, "dev@example.com", stored->id);
  ASSERT_TRUE(listed.ok());
  ASSERT_EQ(listed->size(), events.size());
  // Order and content must both survive: the payload text has to come back byte for byte at the
  // same position.
  for (std::size_t i = 0; i < events.size(); ++i) EXPECT_EQ((*listed)[i].content, events[i].second);

  const nlohmann::json close = {
      {"workspace", "ws"}, {"chatSessionId", session}, {"runner", "desk"}};
  auto closed = rt.block_on(run_chat_command(context, "chat_close", close.dump()));
  EXPECT_TRUE(closed.ok()) << closed.error().message();
  // The daemon is stopped while the cloud its runner is enrolled in is still up.
  rt.block_on(managed_runner::stop_managed_daemons(daemons));
  cloud.stop();
}

}  // namespace
}  // namespace korvel::chat
