#include <gtest/gtest.h>

#include "agents/codex/turn_state.h"
#include "util/time.h"

namespace korvel::codex {
namespace {
namespace mapping_t {

using Json = nlohmann::json;
using agent::AgentEvent;
using agent::AgentEventBatch;

Incoming note(const std::string& method, Json params = Json()) {
  return Notification{method, std::move(params)};
}

AgentEventBatch map_one(CodexTurnState& state, const std::string& method, Json params = Json()) {
  return map_codex_notification(state, note(method, std::move(params)));
}

AgentEvent single(const AgentEventBatch& batch) {
  EXPECT_EQ(batch.size(), 1u);
  return batch.empty() ? AgentEvent{} : batch.front();
}

Json command_item(const std::string& id, const std::string& status = "inProgress") {
  return Json{{"item",
               {{"type", "commandExecution"},
                {"id", id},
                {"status", status},
                {"command", "ls -la"},
                {"cwd", "/w"}}}};
}

Json waiting_status() {
  return Json{{"status", {{"activeFlags", Json::array({1, "waitingOnApproval"})}}}};
}

TEST(CodexMapping, TurnCompleted) {
  struct Case {
    Json params;
    std::optional<std::string> failure;  // none: completed
  };
  const Case cases[] = {
      {Json{{"conclusion", "success"}, {"turn", {{"status", "failed"}}}}, std::nullopt},
      {Json{{"conclusion", "aborted"}}, "turn ended with conclusion=aborted"},
      {Json{{"conclusion", "aborted"}, {"error", "boom"}}, "boom"},
      {Json{{"conclusion", "success"}, {"error", "ignored"}}, std::nullopt},
      {Json{{"turn", {{"status", "completed"}, {"error", nullptr}}}}, std::nullopt},
      {Json{{"turn", {{"status", "succeeded"}}}}, std::nullopt},
      {Json{{"turn", {{"status", "completed"}, {"error", {{"code", 1}, {"a", "b"}}}}}},
       R"(turn completed with error: {"a":"b","code":1})"},
      {Json{{"turn", {{"status", "failed"}}}}, "turn/completed without conclusion"},
      {Json{{"conclusion", 5}}, "turn/completed without conclusion"},
      {Json::object(), "turn/completed without conclusion"},
      {Json(), "turn/completed without conclusion"},
      {Json::array({1}), "turn/completed without conclusion"},
  };
  for (const auto& c : cases) {
    CodexTurnState state;
    AgentEvent ev = single(map_one(state, "turn/completed", c.params));
    if (c.failure) {
      EXPECT_EQ(ev, AgentEvent(agent::Failed{c.failure, cloud::FailureReason::Internal}))
          << c.params.dump();
    } else {
      EXPECT_TRUE(std::holds_alternative<agent::Completed>(ev)) << c.params.dump();
    }
  }
}

TEST(CodexMapping, DonePayload) {
  CodexTurnState state;
  Json done = {{"summary", "ok"}};
  auto with_done =
      single(map_one(state, "turn/completed", {{"conclusion", "success"}, {"done", done}}));
  EXPECT_EQ(with_done, AgentEvent(agent::Completed{done}));

  util::FakeClock clock(util::Timestamp::from_unix(1'700'000'000, 500'000'000));
  Json payload =
      build_codex_done_payload(std::nullopt, {{"turn", {{"status", "completed"}}}}, clock);
  EXPECT_EQ(
      payload.dump(),
      R"({"conclusion":"success","ended_at":"2023-11-14T22:13:20.500+00:00","turn":{"status":"completed"}})");
  EXPECT_EQ(build_codex_done_payload("success", Json(), clock)["turn"], Json());

  auto built = single(map_one(state, "turn/completed", {{"turn", {{"status", "completed"}}}}));
  const Json& p = std::get<agent::Completed>(built).payload;
  EXPECT_EQ(p["conclusion"], "success");
  EXPECT_TRUE(p["ended_at"].get<std::string>().ends_with("+00:00"));
}

TEST(CodexMapping, SimpleMethods) {
  CodexTurnState state;
  EXPECT_EQ(single(map_one(state, "account/reauthRequired", {{"detail", "log in"}})),
            AgentEvent(agent::AwaitingReauth{"log in"}));
  EXPECT_EQ(single(map_one(state, "account/reauthRequired", {{"detail", 3}})),
            AgentEvent(agent::AwaitingReauth{std::nullopt}));
  Json retry = {{"willRetry", true}, {"error", {{"message", "x"}}}};
  EXPECT_EQ(single(map_one(state, "error", retry)), AgentEvent(agent::RawEvent{"error", retry}));
  EXPECT_EQ(single(map_one(state, "error", {{"willRetry", "true"}, {"error", {{"message", "x"}}}})),
            AgentEvent(agent::Failed{"x", cloud::FailureReason::Internal}));
  EXPECT_EQ(single(map_one(state, "error", {{"error", "flat"}})),
            AgentEvent(agent::Failed{std::nullopt, cloud::FailureReason::Internal}));
  for (const char* m : {"item/agentMessage/delta", "turn/diff/updated", "thread/tokenUsage/updated",
                        "", "Turn/Completed", "codex/event/token_count"}) {
    EXPECT_EQ(single(map_one(state, m, {{"a", 1}})), AgentEvent(agent::RawEvent{m, {{"a", 1}}}));
  }
  EXPECT_EQ(single(map_one(state, "x")), AgentEvent(agent::RawEvent{"x", Json()}));
}

TEST(CodexMapping, ApprovalRequestIds) {
  struct Case {
    Json params;
    std::optional<std::string> id;  // none: a fresh UUID
  };
  const Case cases[] = {
      {Json{{"approval_id", "a"}, {"approvalId", "b"}}, "a"},
      {Json{{"approvalId", "b"}}, "b"},
      {Json{{"approval_id", 5}, {"approvalId", "b"}}, std::nullopt},
      {Json::object(), std::nullopt},
      {Json("text"), std::nullopt},
  };
  for (const auto& c : cases) {
    for (auto [method, kind] :
         {std::pair{"item/commandExecution/requestApproval", cloud::ApprovalKind::CommandExecution},
          std::pair{"item/fileChange/requestApproval", cloud::ApprovalKind::FileChange}}) {
      CodexTurnState state;
      auto first = std::get<agent::ApprovalRequestEvent>(single(map_one(state, method, c.params)));
      auto second = std::get<agent::ApprovalRequestEvent>(single(map_one(state, method, c.params)));
      EXPECT_EQ(first.kind, kind);
      EXPECT_EQ(first.params, c.params);
      if (c.id) {
        EXPECT_EQ(first.approval_id, *c.id);
      } else {
        EXPECT_TRUE(util::Uuid::parse(first.approval_id).ok()) << first.approval_id;
        EXPECT_EQ(first.approval_id.size(), 36u);
        EXPECT_NE(first.approval_id, second.approval_id);
      }
      EXPECT_FALSE(state.pending_command);
    }
  }
  CodexTurnState state;
  auto with_reason = std::get<agent::ApprovalRequestEvent>(
      single(map_one(state, "item/fileChange/requestApproval", {{"reason", "edit"}})));
  EXPECT_EQ(with_reason.reason, "edit");
}

TEST(CodexMapping, WaitingOnApprovalWhileCommandPending) {
  CodexTurnState state;
  auto started = map_one(state, "item/started", command_item("c1"));
  ASSERT_EQ(started.size(), 1u);
  ASSERT_TRUE(state.pending_command);
  EXPECT_EQ(state.pending_command->item_id, "c1");
  EXPECT_EQ(state.pending_command->cwd, "/w");

  auto approval = std::get<agent::ApprovalRequestEvent>(
      single(map_one(state, "thread/status/changed", waiting_status())));
  EXPECT_EQ(approval.kind, cloud::ApprovalKind::CommandExecution);
  EXPECT_EQ(approval.reason, "codex requesting approval to run: ls -la");
  EXPECT_EQ(approval.params.dump(), R"({"command":"ls -la","cwd":"/w","item_id":"c1","raw":)" +
                                        command_item("c1")["item"].dump() +
                                        R"(,"synthesized":true})");
  EXPECT_EQ(state.synthesized_approval_id, approval.approval_id);

  // The same status again is passed on plainly.
  EXPECT_TRUE(std::holds_alternative<agent::RawEvent>(
      single(map_one(state, "thread/status/changed", waiting_status()))));

  // Another item's completion leaves the command pending; its own clears it.
  map_one(state, "item/completed", command_item("other", "completed"));
  EXPECT_TRUE(state.pending_command);
  map_one(state, "item/completed", command_item("c1", "completed"));
  EXPECT_FALSE(state.pending_command);
  EXPECT_FALSE(state.synthesized_approval_id);
}

TEST(CodexMapping, WaitingOnApprovalBeforeCommand) {
  CodexTurnState state;
  EXPECT_TRUE(std::holds_alternative<agent::RawEvent>(
      single(map_one(state, "thread/status/changed", waiting_status()))));
  EXPECT_TRUE(state.waiting_on_approval);
  auto batch = map_one(state, "item/started", command_item("c2"));
  ASSERT_EQ(batch.size(), 2u);
  EXPECT_TRUE(std::holds_alternative<agent::RawEvent>(batch[0]));
  EXPECT_TRUE(std::holds_alternative<agent::ApprovalRequestEvent>(batch[1]));
  EXPECT_FALSE(state.waiting_on_approval);
}

TEST(CodexMapping, OtherStatusClearsWaiting) {
  const Json cleared[] = {Json(), Json{{"status", {{"activeFlags", "waitingOnApproval"}}}},
                          Json{{"status", {{"activeFlags", Json::array({"running"})}}}}};
  for (const auto& params : cleared) {
    CodexTurnState state;
    state.waiting_on_approval = true;
    EXPECT_TRUE(std::holds_alternative<agent::RawEvent>(
        single(map_one(state, "thread/status/changed", params))));
    EXPECT_FALSE(state.waiting_on_approval) << params.dump();
  }
}

TEST(CodexMapping, ItemStartedThatIsNoRunningCommand) {
  const Json params[] = {command_item("c", "completed"),
                         Json{{"item", {{"type", "agentMessage"}, {"status", "inProgress"}}}},
                         Json()};
  for (const auto& p : params) {
    CodexTurnState state;
    state.waiting_on_approval = true;
    EXPECT_EQ(map_one(state, "item/started", p).size(), 1u);
    EXPECT_FALSE(state.pending_command);
    EXPECT_TRUE(state.waiting_on_approval);
  }
  // A running command without id or command text is recorded with empty texts.
  CodexTurnState state;
  map_one(state, "item/started",
          {{"item", {{"type", "commandExecution"}, {"status", "inProgress"}, {"id", 4}}}});
  ASSERT_TRUE(state.pending_command);
  EXPECT_EQ(state.pending_command->item_id, "");
  EXPECT_EQ(state.pending_command->command, "");
  EXPECT_FALSE(state.pending_command->cwd);
}

TEST(CodexMapping, FramesAreCounted) {
  CodexTurnState state;
  EXPECT_TRUE(map_codex_notification(state, Response{1, {}, {}}).empty());
  EXPECT_TRUE(map_codex_notification(state, ServerRequest{Json(3), "execCommand", Json()}).empty());
  auto approval = map_codex_notification(
      state,
      ServerRequest{Json(4), "item/commandExecution/requestApproval", {{"approvalId", "z"}}});
  ASSERT_EQ(approval.size(), 1u);
  EXPECT_EQ(std::get<agent::ApprovalRequestEvent>(approval[0]).approval_id, "z");
  map_one(state, "x");
  EXPECT_EQ(state.events_seen, 4u);
  state.events_seen = UINT64_MAX;
  map_one(state, "x");
  EXPECT_EQ(state.events_seen, UINT64_MAX);
}

TEST(CodexMapping, Helpers) {
  EXPECT_TRUE(has_waiting_on_approval(Json::array({3, nullptr, "waitingOnApproval"})));
  EXPECT_FALSE(has_waiting_on_approval(Json::array({"WaitingOnApproval"})));
  EXPECT_FALSE(has_waiting_on_approval(Json("waitingOnApproval")));
  EXPECT_TRUE(item_id_matches(Json{{"id", "a"}}, "a"));
  EXPECT_FALSE(item_id_matches(Json{{"id", "b"}}, "a"));
  EXPECT_FALSE(item_id_matches(Json{{"id", 1}}, "1"));
  EXPECT_FALSE(item_id_matches(Json::object(), ""));
  EXPECT_FALSE(item_id_matches(Json("a"), "a"));

  CodexTurnState none;
  EXPECT_FALSE(synthesize_command_approval(none));
}

}  // namespace mapping_t
}  // namespace
}  // namespace korvel::codex
