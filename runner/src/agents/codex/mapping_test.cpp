/*
 * Checks how frames become agent events, mostly by sending them through map_codex_notification and
 * comparing the whole event. Small helpers build a frame, map it against a state the test owns and
 * unwrap the one event expected. Table tests start each row from a new state so that rows cannot
 * affect each other, while tests that send several frames to one state check what is carried over:
 * the last agent message, the turn id and the frame count.
 */
#include <gtest/gtest.h>

#include "agents/codex/turn_state.h"
#include "agents/core/output_text.h"
#include "util/time.h"

namespace korvel::codex {
namespace {
namespace mapping_t {

using Json = nlohmann::json;
using agent::AgentEvent;
using agent::AgentEventBatch;

// Leaving out params gives a null value, the same form a decoded frame has when the member is
// absent.
Incoming note(const std::string& method, Json params = Json()) {
  return Notification{method, std::move(params)};
}

// The state is taken by reference, so consecutive calls behave like consecutive frames of one
// turn.
AgentEventBatch map_one(CodexTurnState& state, const std::string& method, Json params = Json()) {
  return map_codex_notification(state, note(method, std::move(params)));
}

// The size check does not stop the test, so an empty batch has to yield a default event; calling
// front() on it would be undefined.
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

// The number among the flags makes the list mixed, so the frame must pass through unchanged
// whatever its elements are.
Json waiting_status() {
  return Json{{"status", {{"activeFlags", Json::array({1, "waitingOnApproval"})}}}};
}

// Covers both ways a turn can be judged, by conclusion or by status, and which text a failure
// reports when several are present.
TEST(CodexMapping, TurnCompleted) {
  struct Case {
    Json params;
    std::optional<std::string> failure;  // none: completed
  };
  // In the row with {"code":1,"a":"b"} the expected text has "a" first, because nlohmann::json
  // keeps object keys sorted. The row with conclusion 5 counts as having none, and with no turn to
  // consult it ends in the general message.
  const Case cases[] = {
      {Json{{"conclusion", "success"}, {"turn", {{"status", "failed"}}}}, std::nullopt},
      {Json{{"conclusion", "aborted"}}, "turn ended with conclusion=aborted"},
      {Json{{"conclusion", "aborted"}, {"error", "boom"}}, "boom"},
      {Json{{"conclusion", "success"}, {"error", "ignored"}}, std::nullopt},
      {Json{{"turn", {{"status", "completed"}, {"error", nullptr}}}}, std::nullopt},
      {Json{{"turn", {{"status", "succeeded"}}}}, std::nullopt},
      {Json{{"turn", {{"status", "completed"}, {"error", {{"code", 1}, {"a", "b"}}}}}},
       R"(turn completed with error: {"a":"b","code":1})"},
      {Json{{"turn", {{"status", "failed"}}}}, "turn ended with status=failed"},
      {Json{{"turn", {{"id", "t"}, {"status", "interrupted"}, {"error", nullptr}}}},
       "turn ended with status=interrupted"},
      {Json{{"conclusion", 5}}, "turn/completed without conclusion"},
      {Json::object(), "turn/completed without conclusion"},
      {Json(), "turn/completed without conclusion"},
      {Json::array({1}), "turn/completed without conclusion"},
  };
  for (const auto& c : cases) {
    // A new state has no turn id, so the row whose turn is "t" is mapped and not dropped as
    // another turn's frame.
    CodexTurnState state;
    AgentEvent ev = single(map_one(state, "turn/completed", c.params));
    if (c.failure) {
      EXPECT_EQ(ev, AgentEvent(agent::Failed{c.failure, cloud::FailureReason::Internal}))
          << c.params.dump();
    } else {
      // Only the event type is compared here, since the built payload holds the time of the run.
      EXPECT_TRUE(std::holds_alternative<agent::Completed>(ev)) << c.params.dump();
    }
  }
}

// Follows a reply from the item that carried it to the payload of the completion, past the frames
// that must not change it.
TEST(CodexMapping, CompletionCarriesTheLastAgentMessage) {
  auto completed_item = [](const char* type, const char* text) {
    return Json{{"turnId", "t1"}, {"item", {{"type", type}, {"id", "i"}, {"text", text}}}};
  };
  CodexTurnState state;
  state.turn_id = "t1";
  (void)map_one(state, "item/agentMessage/delta", {{"turnId", "t1"}, {"delta", "draft"}});
  (void)map_one(state, "item/completed", completed_item("agentMessage", "first reply"));
  (void)map_one(state, "item/completed", completed_item("agentMessage", "the reply"));
  (void)map_one(state, "item/completed", completed_item("reasoning", "not a reply"));
  // Another turn's message is that turn's.
  (void)map_one(state, "item/completed",
                Json{{"turnId", "t0"}, {"item", {{"type", "agentMessage"}, {"text", "old"}}}});
  // By now the stored reply is "the reply": the delta is not item/completed, the reasoning item
  // has the wrong type, and the t0 frame was dropped before its text could be noted.
  auto ev =
      single(map_one(state, "turn/completed",
                     {{"turn", {{"id", "t1"}, {"status", "completed"}, {"error", nullptr}}}}));
  const auto& payload = std::get<agent::Completed>(ev).payload;
  EXPECT_EQ(payload["message"], "the reply");
  // The reader of final messages must find the text under the same member that the mapping writes.
  EXPECT_EQ(agent::final_message_text(payload), "the reply");

  // A server's own payload keeps its message; one without gets the reply.
  auto given = single(map_one(state, "turn/completed",
                              {{"conclusion", "success"}, {"done", {{"message", "own"}}}}));
  // Completion does not clear the stored reply, so "the reply" is still on offer here and only the
  // payload's existing message keeps it out.
  EXPECT_EQ(std::get<agent::Completed>(given).payload, (Json{{"message", "own"}}));

  // No agent message: no member (the rules that read the payload find none).
  CodexTurnState silent;
  auto bare = single(map_one(silent, "turn/completed", {{"conclusion", "success"}}));
  EXPECT_FALSE(std::get<agent::Completed>(bare).payload.contains("message"));
}

// A "done" member is passed on as it is; without one, the payload is built from the conclusion,
// the clock and the turn.
TEST(CodexMapping, DonePayload) {
  CodexTurnState state;
  Json done = {{"summary", "ok"}};
  auto with_done =
      single(map_one(state, "turn/completed", {{"conclusion", "success"}, {"done", done}}));
  // Equality with the bare object shows that neither ended_at nor conclusion is added to a given
  // payload. No message appears either, as this state has seen no reply.
  EXPECT_EQ(with_done, AgentEvent(agent::Completed{done}));

  // 1,700,000,000 seconds after the epoch is 2023-11-14T22:13:20 UTC, and 500,000,000 nanoseconds
  // add the .500 expected below.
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
  // This path takes no clock from the test, so only the fixed UTC suffix can be checked and not
  // the time.
  EXPECT_TRUE(p["ended_at"].get<std::string>().ends_with("+00:00"));
}

TEST(CodexMapping, SimpleMethods) {
  CodexTurnState state;
  EXPECT_EQ(single(map_one(state, "account/reauthRequired", {{"detail", "log in"}})),
            AgentEvent(agent::AwaitingReauth{"log in"}));
  // A detail that is not text is lost, but the need to log in again is still reported.
  EXPECT_EQ(single(map_one(state, "account/reauthRequired", {{"detail", 3}})),
            AgentEvent(agent::AwaitingReauth{std::nullopt}));
  Json retry = {{"willRetry", true}, {"error", {{"message", "x"}}}};
  // An error the server will retry is reported raw and must not fail the turn.
  EXPECT_EQ(single(map_one(state, "error", retry)), AgentEvent(agent::RawEvent{"error", retry}));
  EXPECT_EQ(single(map_one(state, "error", {{"willRetry", "true"}, {"error", {{"message", "x"}}}})),
            AgentEvent(agent::Failed{"x", cloud::FailureReason::Internal}));
  // The message is looked up inside an error object, so a plain text error fails the turn without
  // a detail.
  EXPECT_EQ(single(map_one(state, "error", {{"error", "flat"}})),
            AgentEvent(agent::Failed{std::nullopt, cloud::FailureReason::Internal}));
  // Methods are matched exactly, case included: "Turn/Completed" ends nothing and goes out raw, as
  // does an empty method.
  for (const char* m : {"item/agentMessage/delta", "turn/diff/updated", "thread/tokenUsage/updated",
                        "", "Turn/Completed", "codex/event/token_count"}) {
    EXPECT_EQ(single(map_one(state, m, {{"a", 1}})), AgentEvent(agent::RawEvent{m, {{"a", 1}}}));
  }
  EXPECT_EQ(single(map_one(state, "x")), AgentEvent(agent::RawEvent{"x", Json()}));
}

// Runs each set of params through both approval methods, which must differ in nothing but the
// kind.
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
      // The same frame is mapped twice so that generated ids can be compared with each other.
      auto second = std::get<agent::ApprovalRequestEvent>(single(map_one(state, method, c.params)));
      EXPECT_EQ(first.kind, kind);
      EXPECT_EQ(first.params, c.params);
      if (c.id) {
        EXPECT_EQ(first.approval_id, *c.id);
      } else {
        EXPECT_TRUE(util::Uuid::parse(first.approval_id).ok()) << first.approval_id;
        // The canonical UUID text is 32 hex digits and 4 hyphens, 36 characters.
        EXPECT_EQ(first.approval_id.size(), 36u);
        EXPECT_NE(first.approval_id, second.approval_id);
      }
    }
  }
  CodexTurnState state;
  auto with_reason = std::get<agent::ApprovalRequestEvent>(
      single(map_one(state, "item/fileChange/requestApproval", {{"reason", "edit"}})));
  EXPECT_EQ(with_reason.reason, "edit");
}

// The app server asks for every approval with a request of its own; the
// statuses and items around it are only reported, or each approval would be
// raised twice.
TEST(CodexMapping, CommandItemsAndStatusesRaiseNoApproval) {
  CodexTurnState state;
  const std::pair<std::string, Json> frames[] = {
      {"item/started", command_item("c1")},
      {"thread/status/changed", waiting_status()},
      {"thread/status/changed",
       Json{{"status", {{"type", "active"}, {"activeFlags", Json::array()}}}}},
      {"item/completed", command_item("c1", "completed")},
  };
  for (const auto& [method, params] : frames) {
    // Comparing the single event with a raw one proves both that the frame is reported and that no
    // approval comes with it.
    EXPECT_EQ(single(map_one(state, method, params)), AgentEvent(agent::raw_event(method, params)))
        << method;
  }
}

// A frame naming another turn is a finished turn's leftover; frames that name
// no turn (thread-level ones) belong to the current turn.
TEST(CodexMapping, FramesOfAnotherTurnMapToNothing) {
  struct Case {
    std::string method;
    Json params;
    bool mapped;
  } cases[] = {
      {"item/agentMessage/delta", {{"turnId", "t2"}, {"delta", "a"}}, true},
      {"item/agentMessage/delta", {{"turnId", "t1"}, {"delta", "a"}}, false},
      {"turn/completed", {{"turn", {{"id", "t1"}, {"status", "failed"}}}}, false},
      {"turn/completed", {{"turn", {{"id", "t2"}, {"status", "completed"}}}}, true},
      {"error", {{"turnId", "t1"}, {"error", {{"message", "late"}}}}, false},
      {"thread/status/changed", {{"threadId", "th"}, {"status", {{"type", "idle"}}}}, true},
      {"item/started", {{"turnId", 7}}, true},  // not a turn id
  };
  // Each row runs against a state that knows its turn as "t2" and again against one without an id,
  // where the filter is off and every row must map.
  for (const auto& c : cases) {
    CodexTurnState state;
    state.turn_id = "t2";
    EXPECT_EQ(map_one(state, c.method, c.params).size(), c.mapped ? 1u : 0u) << c.params.dump();
    // A dropped frame still counts as seen.
    EXPECT_EQ(state.events_seen, 1u);
    CodexTurnState unnamed;  // a turn start that got no id takes every frame
    EXPECT_EQ(map_one(unnamed, c.method, c.params).size(), 1u) << c.params.dump();
  }
  CodexTurnState state;
  state.turn_id = "t2";
  // The turn filter applies to server requests as well: this one names t1 while t2 is running, so
  // no approval is raised.
  EXPECT_TRUE(map_codex_notification(state, ServerRequest{Json(0),
                                                          "item/commandExecution/requestApproval",
                                                          {{"turnId", "t1"}, {"itemId", "c"}}})
                  .empty());
}

// Of the four frames sent first, the response and the unhandled request give no event, yet all
// four are counted.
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
  // Starting at the maximum shows that one more frame leaves the counter there and does not wrap
  // it to 0.
  state.events_seen = UINT64_MAX;
  map_one(state, "x");
  EXPECT_EQ(state.events_seen, UINT64_MAX);
}

// turnId wins over turn.id, and ids that are not text give none. The array row holds the text
// "turnId" as an element, which is not a member of that name.
TEST(CodexMapping, FrameTurnId) {
  const std::pair<Json, std::optional<std::string>> cases[] = {
      {{{"turnId", "a"}, {"turn", {{"id", "b"}}}}, "a"}, {{{"turn", {{"id", "b"}}}}, "b"},
      {{{"turn", {{"id", 3}}}}, std::nullopt},           {{{"turnId", nullptr}}, std::nullopt},
      {Json::array({"turnId"}), std::nullopt},           {Json(), std::nullopt},
  };
  for (const auto& [params, want] : cases) EXPECT_EQ(frame_turn_id(params), want) << params.dump();
}

}  // namespace mapping_t
}  // namespace
}  // namespace korvel::codex
