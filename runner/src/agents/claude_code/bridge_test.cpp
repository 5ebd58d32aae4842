#include "agents/claude_code/bridge.h"

#include <gtest/gtest.h>

namespace korvel::claude_code {
namespace {
namespace bridge_t {

using nlohmann::json;

agent::ClaudeStreamFrame frame_of(const char* line) {
  auto frame = agent::decode_claude_frame(line);
  EXPECT_TRUE(frame.ok()) << line;
  return frame.ok() ? std::move(frame).value() : agent::ClaudeStreamFrame{};
}

agent::AgentEventBatch raw(const char* method, const char* params) {
  return {agent::RawEvent{method, json::parse(params)}};
}

TEST(ClaudeMapping, FollowsTheTable) {
  struct Case {
    const char* line;
    agent::AgentEventBatch want;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s"})", {}},
      {R"({"type":"system","subtype":"hook_started","session_id":"s","hook":"h"})",
       raw("system/hook_started", R"({"type":"system","hook":"h"})")},
      {R"({"type":"assistant","message":{"content":[]}})",
       raw("assistant/message", R"({"content":[]})")},
      {R"({"type":"user","message":{"content":"anything"}})",
       raw("user/toolResult", R"({"content":"anything"})")},
      {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{}}})",
       raw("stream_event/content_block_delta", R"({"type":"content_block_delta","delta":{}})")},
      {R"({"type":"stream_event","event":{"type":3}})", raw("stream_event", R"({"type":3})")},
      {R"({"type":"stream_event","event":[1]})", raw("stream_event", "[1]")},
      {R"({"type":"rate_limit","n":1})", raw("unknown", R"({"type":"rate_limit","n":1})")},
      {R"({"type":"result","subtype":"error_max_turns","is_error":true})",
       {agent::Failed{"claude result subtype: error_max_turns", cloud::FailureReason::MaxTurns}}},
      {R"({"type":"result","subtype":"error_max_turns","result":"too many turns"})",
       {agent::Failed{"too many turns", cloud::FailureReason::MaxTurns}}},
      {R"({"type":"result","subtype":"error","is_error":false})",
       {agent::Failed{"claude result subtype: error", cloud::FailureReason::AgentCrash}}},
      {R"({"type":"result","subtype":"success","is_error":true,"result":""})",
       {agent::Failed{"", cloud::FailureReason::AgentCrash}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    ClaudeTurn turn;
    EXPECT_EQ(map_claude_code_event(turn, frame_of(c.line)), c.want);
    EXPECT_EQ(turn.frames_mapped, 1u);
  }
}

TEST(ClaudeMapping, SuccessfulResultCompletesAndLaterFramesYieldNothing) {
  ClaudeTurn turn;
  auto done = map_claude_code_event(
      turn, frame_of(R"({"type":"result","subtype":"err","result":"ok","total_cost_usd":0.5,
                        "usage":{"input_tokens":3}})"));
  ASSERT_EQ(done.size(), 1u);
  const json& payload = std::get<agent::Completed>(done[0]).payload;
  EXPECT_EQ(payload.at("conclusion"), "err");
  EXPECT_EQ(payload.at("result"), "ok");
  EXPECT_EQ(payload.at("total_cost_usd"), 0.5);
  EXPECT_EQ(payload.at("usage"), json::parse(R"({"input_tokens":3})"));
  EXPECT_TRUE(payload.at("ended_at").get<std::string>().ends_with("+00:00"));
  EXPECT_EQ(payload.size(), 5u);
  EXPECT_TRUE(turn.finished);

  EXPECT_TRUE(map_claude_code_event(turn, frame_of(R"({"type":"assistant","message":1})")).empty());
  EXPECT_EQ(turn.frames_mapped, 1u);

  ClaudeTurn bare;
  auto plain = map_claude_code_event(bare, frame_of(R"({"type":"result","subtype":"success"})"));
  const json& p = std::get<agent::Completed>(plain.at(0)).payload;
  EXPECT_TRUE(p.at("result").is_null());
  EXPECT_TRUE(p.at("total_cost_usd").is_null());
  EXPECT_TRUE(p.at("usage").is_null());
}

TEST(ClaudeUserMessage, IsCompactWithMembersInDeclaredOrder) {
  EXPECT_EQ(claude_user_message("fix \"it\"\n"),
            R"({"type":"user","message":{"role":"user","content":"fix \"it\"\n"}})");
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::claude_code
