/*
 * Drives the registered commands through a real command table and a two-thread runtime, with a
 * temporary folder in place of the application's folders. The fixture's call dispatches one
 * command and blocks until its reply is there. Relay events come separately, through the recording
 * page, possibly after the reply.
 */
#include "desktop/src/chat/chat_registration.h"

#include <gtest/gtest.h>

#include <future>

#include "desktop/src/chat/history_store.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::chat {
namespace {

// Events are delivered from runtime threads while the test thread reads them, so access to the
// lists goes through `m`.
class RecordingPage : public desktop::PageSink {
 public:
  void deliver_event(std::string_view event, std::string payload_json) override {
    std::lock_guard lock(m);
    // The payload has to be parsed before the next line moves the text away.
    events.emplace_back(std::string(event), nlohmann::json::parse(payload_json));
    texts.push_back(std::move(payload_json));
  }
  void deliver_channel(std::uint64_t, std::string, std::function<void()>) override {}
  std::vector<std::string> texts;  // as the page receives them
  std::mutex m;
  std::vector<std::pair<std::string, nlohmann::json>> events;
};

class ChatTable : public ::testing::Test {
 protected:
  ChatTable() {
    register_chat_commands(table_, std::make_shared<ChatState>(), folders_);
    register_chat_history_commands(table_, folders_);
  }
  // The promise is captured by reference, which holds because get() keeps this frame alive until
  // the reply has been set.
  desktop::Reply call(const std::string& name, nlohmann::json args) {
    std::promise<desktop::Reply> done;
    desktop::CommandCall c;
    c.name = name;
    c.payload = std::move(args);
    c.page = page_;
    EXPECT_TRUE(table_.dispatch(
        std::move(c), [&](auto reply) { done.set_value(std::move(reply)); }, rt_.get_executor()));
    return done.get_future().get();
  }

  testing::TempDir tmp_;
  // Built from tmp_, so it must be declared after it.
  managed_runner::AppFolders folders_{tmp_ / "app", tmp_ / "res"};
  async::Runtime rt_{2};
  desktop::CommandTable table_;
  std::shared_ptr<RecordingPage> page_ = std::make_shared<RecordingPage>();
};

// A title of the wrong type must be refused with the argument and the command named. The session
// made next must then be the single entry in the list and equal the creation reply, which shows
// that the refused call stored nothing.
TEST_F(ChatTable, HistoryThroughTheTable) {
  auto bad = call("chat_create_session", {{"account", "abc"}, {"session", {{"title", 5}}}});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with(
      "invalid args `session` for command `chat_create_session`: "))
      << std::get<std::string>(bad);
  auto made = call("chat_create_session",
                   {{"account", "abc"}, {"session", {{"workspace", "ws"}, {"project", "p"}}}});
  ASSERT_TRUE(std::holds_alternative<desktop::ReplyJson>(made)) << std::get<std::string>(made);
  auto listed = call("chat_list_sessions", {{"account", "abc"}});
  ASSERT_TRUE(std::holds_alternative<desktop::ReplyJson>(listed));
  EXPECT_EQ(std::get<desktop::ReplyJson>(listed),
            desktop::ReplyJson::array({std::get<desktop::ReplyJson>(made)}));
  // The database must sit in a folder derived from the account, below the same chat folder the
  // registration resolved.
  auto dir = managed_runner::resolve_managed_paths(folders_).chat_dir;
  EXPECT_TRUE(std::filesystem::exists(dir / chat_account_folder_name("abc") / "history.db"));
}

// Nothing listens in the fresh temporary folder, so the relay cannot connect. chat_send still
// answers null at once, and the failure follows as one error event.
TEST_F(ChatTable, RelayEventsReachThePage) {
  auto sent = call("chat_send", {{"workspace", "ws"},
                                 {"chatSessionId", "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81"},
                                 {"messageId", "0a4c7e21-93b5-4f68-8d10-6e2b9c3f5a47"},
                                 {"content", "hi"}});
  ASSERT_TRUE(std::holds_alternative<desktop::ReplyJson>(sent));
  EXPECT_TRUE(std::get<desktop::ReplyJson>(sent).is_null());
  // Polls for at most 5000 rounds of 1 ms, about five seconds or a little more. The inner block
  // releases the lock before the sleep so that the page can record the event.
  for (int i = 0; i < 5000; ++i) {
    {
      std::lock_guard lock(page_->m);
      if (!page_->events.empty()) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // Held to the end of the test. The chat_decide call below does not need it, because a refused
  // argument is answered in the reply and emits no event.
  std::lock_guard lock(page_->m);
  ASSERT_EQ(page_->events.size(), 1u);
  EXPECT_EQ(page_->events[0].first, kChatErrorEvent);
  EXPECT_EQ(page_->events[0].second["chat_session_id"], "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81");
  auto bad = call("chat_decide", {{"workspace", "ws"},
                                  {"chatSessionId", "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81"},
                                  {"localApprovalId", "a"},
                                  {"decision", "maybe"}});
  ASSERT_TRUE(std::holds_alternative<std::string>(bad));
  EXPECT_TRUE(std::get<std::string>(bad).starts_with(
      "invalid args `decision` for command `chat_decide`: "));
}

}  // namespace
}  // namespace korvel::chat
