#include "chat/local_chat.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cctype>
#include <functional>
#include <thread>
#include <vector>

#include "chat/chat_session.h"
#include "chat/chat_test_support.h"
#include "daemon/ipc_service.h"
#include "ipc/client.h"
#include "ipc/server_test_util.h"
#include "testing/fake_agents/fake_stream_json_support.h"

namespace korvel::chat {
namespace {

using namespace test;
using ipc::Response;
namespace resp = ipc::response;

util::Uuid local_uuid(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-9000-{:012d}", n)).value();
}

// The daemon's socket with the chat methods served over the fixture's runner.
class LocalChatTest : public ChatFixture {
 public:
  void serve() {
    state::RunnerInstance instance;
    instance.name = runner.name;
    instance.config = std::make_shared<const config::RunnerConfig>(runner);
    instance.runner_id = runner.runner_id;
    instance.data_dir = tmp / "runner";
    instance.state = state;
    instance.approval_router = router;
    handles.registry->insert(instance);
    daemon::IpcServiceContext service;
    service.chat = make_local_chat_runtime(handles, run_chat_session);
    server.emplace(rt, daemon::make_ipc_service(std::move(service)));
  }

  // One exchange on a connection of its own: every reply up to the ending one,
  // each also handed to `seen` as it comes.
  std::vector<Response> exchange(ipc::Request request, bool streamed,
                                 const std::function<void(const Response&)>& seen = {}) {
    auto connection = server->connect();
    ipc::CallOptions options;
    options.revision = ipc::Revision::kDesktop;
    auto first = run_on(rt, ipc::ipc_call(connection, std::move(request), options));
    std::vector<Response> out;
    if (!first.ok()) {
      ADD_FAILURE() << first.error().full();
      return out;
    }
    out.push_back(std::move(first).value());
    if (seen) seen(out.back());
    while (streamed && !ends_stream(out.back())) {
      auto line = run_on(rt, connection.stream().read_line());
      if (!line.ok() || !*line) {
        ADD_FAILURE() << "the stream ended before its ending reply";
        break;
      }
      auto reply = ipc::deserialize_response(**line, ipc::Revision::kDesktop);
      if (!reply.ok()) {
        ADD_FAILURE() << reply.error().full();
        break;
      }
      out.push_back(std::move(reply).value());
      if (seen) seen(out.back());
    }
    return out;
  }
  static bool ends_stream(const Response& r) {
    return std::holds_alternative<resp::ChatMessageCompleted>(r) ||
           std::holds_alternative<resp::ChatFailed>(r) ||
           std::holds_alternative<resp::ChatClosed>(r) || std::holds_alternative<resp::Ack>(r) ||
           std::holds_alternative<resp::Error>(r);
  }

  // A session a test leaves open ends here, with its agent, not with the
  // runtime: on Windows the runtime's end waits for every pending read of a
  // pipe, and an agent still running never ends its output.
  void TearDown() override {
    if (!server) return;
    ipc::request::ChatClose close;
    close.chat_session_id = local_uuid(1);
    exchange(close, false);
  }

  ipc::request::ChatSend send_request(int n) {
    ipc::request::ChatSend r;
    r.chat_session_id = local_uuid(1);
    r.message_id = local_uuid(100 + n);
    r.content = "hello";
    return r;
  }

  state::DaemonHandles handles;
  std::optional<ipc::testing::TestServer> server;
};

constexpr const char* kLocalClaudeTurn = R"(read_line
emit {"type":"system","subtype":"init","session_id":"sess-1","model":"opus","tools":[]}
emit {"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}}
emit {"type":"result","subtype":"success","result":"Hi there","usage":{"input_tokens":1}}
read_line
)";

TEST_F(LocalChatTest, SendStreamsProgressAndEndsWithTheCompletedMessage) {
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(kLocalClaudeTurn);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  serve();

  auto replies = exchange(send_request(1), true);
  ASSERT_FALSE(replies.empty());
  const auto* done = std::get_if<resp::ChatMessageCompleted>(&replies.back());
  ASSERT_NE(done, nullptr) << ipc::serialize_response(replies.back(), ipc::Revision::kDesktop);
  EXPECT_EQ(done->message_id, local_uuid(101));
  EXPECT_EQ(done->assistant_message, std::optional<std::string>("Hi there"));
  bool started = false, delta = false;
  for (const auto& r : replies) {
    started = started || std::holds_alternative<resp::ChatMessageStarted>(r);
    if (const auto* e = std::get_if<resp::ChatEvent>(&r))
      delta = delta || e->kind == "assistant_delta";
  }
  EXPECT_TRUE(started);
  EXPECT_TRUE(delta);

  ipc::request::ChatClose close;
  close.chat_session_id = local_uuid(1);
  auto closed = exchange(close, false);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<resp::ChatClosed>(closed[0]));
}

TEST_F(LocalChatTest, ATurnRunsInTheFolderTheDesktopNamesForTheChat) {
  // The desktop's chat folders lie apart from the runner's working copy; a
  // relative folder is still the runner's. The chats are open side by side.
  struct Case {
    std::string cwd;
    std::filesystem::path agent_cwd;
  } cases[] = {
      {(tmp / "desktop" / "chat" / "acme" / "one").string(),
       tmp / "desktop" / "chat" / "acme" / "one"},
      {(tmp / "desktop" / "chat" / "acme" / "two").string(),
       tmp / "desktop" / "chat" / "acme" / "two"},
      {"sub", runner.workspace.working_dir / "sub"},
  };
  std::filesystem::create_directories(runner.workspace.working_dir / "sub");
  testing::FakeStreamJson fake(FAKE_STREAM_JSON, "claude");
  fake.script(kLocalClaudeTurn);
  runner.agent.kind = config::AgentKind::ClaudeCode;
  runner.claude_code.binary = fake.program().string();
  serve();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd);
    ++n;
    ipc::request::ChatSend request = send_request(n);
    request.chat_session_id = local_uuid(10 + n);
    request.cwd = c.cwd;
    auto replies = exchange(request, true);
    ASSERT_FALSE(replies.empty());
    const auto* done = std::get_if<resp::ChatMessageCompleted>(&replies.back());
    ASSERT_NE(done, nullptr) << ipc::serialize_response(replies.back(), ipc::Revision::kDesktop);
    EXPECT_EQ(std::filesystem::path(fake.cwd(n)).lexically_normal(),
              c.agent_cwd.lexically_normal());
    // Each chat stays open, as the desktop keeps every chat it has shown: the
    // next one does not wait for it.
  }
  for (int k = 1; k <= n; ++k) {
    ipc::request::ChatClose close;
    close.chat_session_id = local_uuid(10 + k);
    auto closed = exchange(close, false);
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_TRUE(std::holds_alternative<resp::ChatClosed>(closed[0]));
  }
}

constexpr const char* kLocalApprovalTurn = R"(expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"method":"item/commandExecution/requestApproval","id":0,"params":{"approvalId":"call-1","command":"make deploy"}}
expect_reply 0
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
)";

TEST_F(LocalChatTest, DesktopDecidesTheTurnsApprovalOverTheSocket) {
  FakeCodex fake(std::string(kCodexHandshake) + kLocalApprovalTurn);
  runner.codex.binary = fake.binary();
  serve();

  // The send streams on its own connection while the decision goes on another.
  std::vector<Response> streamed;
  std::jthread streaming([&] { streamed = exchange(send_request(1), true); });
  ASSERT_TRUE(eventually([&] { return !run_on(rt, router->list_pending_approvals()).empty(); }));

  ipc::request::ChatDecide wrong;
  wrong.chat_session_id = local_uuid(1);
  wrong.local_approval_id = "no-such";
  auto refused = exchange(wrong, false);
  ASSERT_EQ(refused.size(), 1u);
  const auto* error = std::get_if<resp::Error>(&refused[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.code, 404);

  ipc::request::ChatDecide decide;
  decide.chat_session_id = local_uuid(1);
  decide.local_approval_id = "call-1";
  decide.decision = ipc::ApprovalDecision::Decline;
  auto decided = exchange(decide, false);
  ASSERT_EQ(decided.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<resp::Ack>(decided[0]));

  streaming.join();
  const std::vector<Response>* replies = &streamed;
  ASSERT_FALSE(replies->empty());
  bool asked = false;
  for (const auto& r : *replies) {
    if (const auto* a = std::get_if<resp::ChatApprovalRequest>(&r)) {
      asked = a->local_approval_id == "call-1" && a->expires_at.has_value();
    }
  }
  EXPECT_TRUE(asked);
  EXPECT_TRUE(std::holds_alternative<resp::ChatMessageCompleted>(replies->back()));
  bool declined = false;
  for (const auto& f : fake.stdin_frames()) {
    declined = declined || (!f.contains("method") && f.value("id", -1) == 0 &&
                            f.contains("result") && f["result"].value("decision", "") == "decline");
  }
  EXPECT_TRUE(declined);
}

TEST_F(LocalChatTest, SecondSendWhileOneStreamsIsRefusedAtOnce) {
  FakeCodex fake(std::string(kCodexHandshake) + R"(expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
expect turn/interrupt {"result":{}}
hang
)");
  runner.codex.binary = fake.binary();
  serve();
  std::vector<Response> streamed;
  std::atomic<bool> turn_started{false};
  std::jthread streaming([&] {
    streamed = exchange(send_request(1), true, [&](const Response& r) {
      if (std::holds_alternative<resp::ChatMessageStarted>(r)) turn_started = true;
    });
  });
  ASSERT_TRUE(eventually([&] { return state::chat_turn_active(state); }));
  auto second = exchange(send_request(2), true);
  ASSERT_EQ(second.size(), 1u);
  const auto* refused = std::get_if<resp::ChatFailed>(&second[0]);
  ASSERT_NE(refused, nullptr);
  EXPECT_EQ(refused->code, "chat_turn_active");

  // The turn is marked active before its agent is up: time may only move once
  // the turn has been started, or the handshake's own waits would run out; and
  // a cancel that comes while the agent still starts gives the start up rather
  // than interrupting a turn. The agent having read turn/start is not enough:
  // the turn has started once its chat_message_started streams.
  ASSERT_TRUE(eventually([&] { return turn_started.load(); }));
  ipc::request::ChatCancel cancel;
  cancel.chat_session_id = local_uuid(1);
  auto acked = exchange(cancel, false);
  // The Codex interrupt may wait (on the manual clock) for its turn's
  // turn/started; time moves in small steps, each well inside the turn's
  // answer wait, until the interrupt is sent.
  EXPECT_TRUE(eventually([&] {
    clock.advance(100ms);
    return fake.read_method("turn/interrupt");
  }));
  ASSERT_EQ(acked.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<resp::Ack>(acked[0]));
  streaming.join();
  const std::vector<Response>* replies = &streamed;
  ASSERT_FALSE(replies->empty());
  const auto* done = std::get_if<resp::ChatMessageCompleted>(&replies->back());
  ASSERT_NE(done, nullptr);
  EXPECT_EQ(done->status, "cancelled");
}

TEST_F(LocalChatTest, AWarmUpsOutcomeReachesTheDesktopBeforeItsAck) {
  struct Case {
    std::string name;
    bool agent_installed;
    std::string kind;
    nlohmann::json local_session_id;
  };
  const Case cases[] = {
      {"warmed, with the agent's thread", true, "chat_warmed", "th-1"},
      {"an agent that cannot start", false, "chat_warm_failed", nullptr},
  };
  FakeCodex fake(kCodexHandshake);
  runner.codex.binary = fake.binary();
  serve();
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ++n;
    // Each session spawns its own app server: without the program, it cannot.
    // (The close's reply does not wait for the last session's app server to
    // end, and Windows removes no program that still runs.)
    if (!c.agent_installed) {
      ASSERT_TRUE(eventually([&] {
        std::error_code ec;
        std::filesystem::remove(fake.binary(), ec);
        return !ec;
      }));
    }
    ipc::request::ChatWarm warm;
    warm.chat_session_id = local_uuid(20 + n);
    auto replies = exchange(warm, true);
    ASSERT_GE(replies.size(), 2u);
    EXPECT_TRUE(std::holds_alternative<resp::Ack>(replies.back()))
        << ipc::serialize_response(replies.back(), ipc::Revision::kDesktop);
    const auto* outcome = std::get_if<resp::ChatEvent>(&replies[replies.size() - 2]);
    ASSERT_NE(outcome, nullptr) << ipc::serialize_response(replies[replies.size() - 2],
                                                           ipc::Revision::kDesktop);
    EXPECT_EQ(outcome->chat_session_id, warm.chat_session_id);
    EXPECT_EQ(outcome->kind, c.kind);
    if (c.kind == "chat_warmed") {
      EXPECT_EQ(outcome->payload["local_session_id"], c.local_session_id);
      EXPECT_EQ(outcome->payload["already_warm"], false);
    } else {
      EXPECT_FALSE(outcome->payload.value("detail", "").empty()) << outcome->payload.dump();
    }
    ipc::request::ChatClose close;
    close.chat_session_id = warm.chat_session_id;
    exchange(close, false);
  }
}

// Without a pool the desktop's chat with no folder of its own works in the
// runner's folder: a run there refuses it as it refuses a cloud chat. So does
// a folder the desktop names that is the runner's folder, however it is
// written, or lies inside it.
TEST_F(LocalChatTest, AChatInTheRunnersFolderIsRefusedWhileARunIsInFlight) {
  serve();
  ipc::CurrentRunSummary run;
  run.run_id = local_uuid(9);
  run.status = "running";
  state::update_current_run(state, run);
  const std::filesystem::path work = runner.workspace.working_dir;
  std::filesystem::create_directories(work / "sub");
  struct Case {
    const char* name;
    std::optional<std::string> cwd;
  };
  std::vector<Case> cases = {
      {"no folder of its own", std::nullopt},
      {"the runner's folder by its absolute path", work.string()},
      {"a folder inside the runner's", (work / "sub").string()},
  };
#ifdef _WIN32
  // This build makes no links (windows_gap::kSymlinks); a Windows path is
  // the same folder in any case and with either separator.
  std::string other = work.generic_string();
  for (char& c : other) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  cases.push_back({"the runner's folder in other case and separators", other});
#else
  std::filesystem::create_directory_symlink(work, tmp / "work-link");
  cases.push_back({"the runner's folder through a link", (tmp / "work-link").string()});
#endif
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const util::Uuid session = local_uuid(10 + n++);
    ipc::request::ChatSend send = send_request(n);
    send.chat_session_id = session;
    send.cwd = c.cwd;
    auto sent = exchange(send, true);
    ASSERT_EQ(sent.size(), 1u);
    const auto* failed = std::get_if<resp::ChatFailed>(&sent.back());
    ASSERT_NE(failed, nullptr) << ipc::serialize_response(sent.back(), ipc::Revision::kDesktop);
    EXPECT_EQ(failed->code, "runner_busy");
    EXPECT_EQ(failed->detail, std::optional<std::string>("runner has an active task"));

    ipc::request::ChatWarm warm;
    warm.chat_session_id = session;
    warm.cwd = c.cwd;
    auto warmed = exchange(warm, true);
    ASSERT_EQ(warmed.size(), 2u);
    const auto* skipped = std::get_if<resp::ChatEvent>(&warmed[0]);
    ASSERT_NE(skipped, nullptr);
    EXPECT_EQ(skipped->kind, "chat_warm_skipped");
    EXPECT_EQ(skipped->payload, nlohmann::json({{"reason", "runner_busy"}}));
    EXPECT_TRUE(std::holds_alternative<resp::Ack>(warmed[1]));
    EXPECT_FALSE(state::chat_turn_active(state));
  }
  state::update_current_run(state, std::nullopt);
}

TEST_F(LocalChatTest, RequestsForAnUnknownRunnerOrSessionGetClearReplies) {
  serve();
  ipc::request::ChatWarm warm;
  warm.chat_session_id = local_uuid(9);
  warm.runner = "nobody";
  auto refused = exchange(warm, true);
  ASSERT_EQ(refused.size(), 1u);
  const auto* error = std::get_if<resp::Error>(&refused[0]);
  ASSERT_NE(error, nullptr);
  EXPECT_EQ(error->error.code, 404);
  EXPECT_THAT(error->error.message, ::testing::HasSubstr("nobody"));

  ipc::request::ChatClose close;
  close.chat_session_id = local_uuid(9);
  auto closed = exchange(close, false);
  ASSERT_EQ(closed.size(), 1u);
  EXPECT_TRUE(std::holds_alternative<resp::ChatClosed>(closed[0]));
}

}  // namespace
}  // namespace korvel::chat
