/*
 * Checks how JSON frames from a grok process become agent events and how the turn's state changes
 * on the way. Each frame is parsed and classified first, then mapped against a turn object that
 * carries the finished flag and the frame count from one call to the next. The table gives every
 * row a new turn, while later tests reuse one to check the collected text, the silence after the
 * end and the counter's limit. The last test leaves mapping aside and checks that an approval
 * decision is refused and logged.
 */
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>

#include "agents/core/acp_turn.h"
#include "agents/core/output_text.h"
#include "agents/grok/bridge.h"
#include "util/async/runtime.h"

namespace korvel::grok {
namespace {
namespace mapping_t {

using Json = nlohmann::json;
using agent::AgentEvent;
using agent::Completed;
using agent::Failed;
using agent::RawEvent;

// Json::parse throws on malformed text, so a typo in a test frame shows up as an exception here
// and not as an odd classification.
agent::AcpMessage classify(const char* text) {
  return agent::classify_acp_frame(Json::parse(text));
}

// The expected params are parsed too, so events compare as JSON values and neither spacing nor
// member order in the literals matters.
AgentEvent raw(const char* method, const char* params) {
  return RawEvent{method, Json::parse(params)};
}
// The reason is fixed to AgentCrash, so every row expecting a failure checks the reason along with
// the detail text.
AgentEvent failed(const char* detail) {
  return Failed{std::string(detail), cloud::FailureReason::AgentCrash};
}

// In these rows a turn ends on an error member or on a stopReason that is text. A stopReason of 7
// stays a raw "response" and leaves the turn open, and a numeric method does not hide the error
// beside it. Frames that fit no known form still give one event, "unknown", holding the whole
// frame.
TEST(GrokMapping, FramesBecomeEventsAsTheTableSays) {
  struct Case {
    const char* frame;
    AgentEvent expected;
    bool ends_turn;
  } cases[] = {
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk"}}})",
       raw("session/update/agent_message_chunk",
           R"({"update":{"sessionUpdate":"agent_message_chunk"}})"),
       false},
      {R"({"method":"session/update","params":{"sessionUpdate":"plan"}})",
       raw("session/update/plan", R"({"sessionUpdate":"plan"})"), false},
      // "update" without the kind falls back to params' own member.
      {R"({"method":"session/update","params":{"update":{},"sessionUpdate":"tool_call"}})",
       raw("session/update/tool_call", R"({"update":{},"sessionUpdate":"tool_call"})"), false},
      {R"({"method":"session/update","params":{"update":{"sessionUpdate":3}}})",
       raw("session/update", R"({"update":{"sessionUpdate":3}})"), false},
      {R"({"method":"session/update"})", raw("session/update", "null"), false},
      {R"({"id":5,"method":"fs/read_text_file","params":{"path":"a"}})",
       raw("fs/read_text_file", R"({"path":"a"})"), false},
      {R"({"id":3,"result":{"stopReason":"refusal"}})", failed("grok stopReason: refusal"), true},
      {R"({"id":3,"result":{"stopReason":"cancelled"}})", failed("grok stopReason: cancelled"),
       true},
      {R"({"id":3,"result":{"stopReason":7}})", raw("response", R"({"stopReason":7})"), false},
      {R"({"id":2,"result":{"sessionId":"s"}})", raw("response", R"({"sessionId":"s"})"), false},
      {R"({"id":2,"result":"ok"})", raw("response", R"("ok")"), false},
      {R"({"error":{"code":-32603,"message":"model overloaded"}})", failed("model overloaded"),
       true},
      {R"({"error":{"code":-32603}})", failed(R"(grok ACP error: {"code":-32603})"), true},
      // An error member decides even when null and when a result is there too.
      {R"({"error":null,"result":{"stopReason":"end_turn"}})", failed("grok ACP error: null"),
       true},
      {R"({"method":7,"error":{"message":"m"}})", failed("m"), true},
      {R"(42)", raw("unknown", "42"), false},
      {R"({})", raw("unknown", "{}"), false},
      {R"([1,2])", raw("unknown", "[1,2]"), false},
  };
  for (const auto& c : cases) {
    // Rows that end their turn would silence the rows after them if the turn were shared.
    GrokTurn turn;
    auto events = map_grok_session_update(turn, classify(c.frame));
    // ASSERT and not EXPECT, because the next line indexes the first event.
    ASSERT_EQ(events.size(), 1u) << c.frame;
    EXPECT_EQ(events[0], c.expected) << c.frame;
    EXPECT_EQ(turn.finished, c.ends_turn) << c.frame;
    EXPECT_EQ(turn.frames_mapped, 1u);
  }
}

// The reply streams as agent_message_chunk updates; the text they carried
// (and only theirs: thoughts are not the reply) is the turn's final text.
TEST(GrokMapping, StopReasonCompletesWithTheStreamedText) {
  agent::AcpTurn turn;
  // A fixed time makes ended_at predictable: 1,700,000,000 seconds is 2023-11-14T22:13:20 UTC, and
  // 120,000,000 nanoseconds give the ".120".
  const auto now = util::Timestamp::from_unix(1'700'000'000, 120'000'000);
  // The same prefixes show in the failure texts of the table above, such as "grok stopReason:
  // refusal".
  const agent::AcpMappingTexts texts{"grok ACP error: ", "grok stopReason: "};
  for (
      const char* chunk : {
          R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hel"}}}})",
          R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_thought_chunk","content":{"type":"text","text":"hmm"}}}})",
          R"({"method":"session/update","params":{"update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"lo"}}}})",
      }) {
    // A chunk still yields its own event at once; collecting its text for the end is an additional
    // effect on the turn.
    EXPECT_EQ(agent::map_acp_session_update(turn, classify(chunk), texts, now).size(), 1u);
  }
  auto events = agent::map_acp_session_update(
      turn, classify(R"({"result":{"stopReason":"end_turn"}})"), texts, now);
  ASSERT_EQ(events.size(), 1u);
  // "hel" and "lo" join to "hello" without a separator, and the thought "hmm" between them leaves
  // no trace.
  EXPECT_EQ(events[0],
            AgentEvent(Completed{Json::parse(R"({"conclusion":"end_turn","stop_reason":"end_turn",)"
                                             R"("ended_at":"2023-11-14T22:13:20.120+00:00",)"
                                             R"("result":"hello"})")}));
  EXPECT_EQ(agent::final_message_text(std::get<Completed>(events[0]).payload), "hello");
  EXPECT_TRUE(turn.finished);

  // The grok wrapper takes no time argument, so its ended_at can't be compared with a fixed text;
  // only the offset and the RFC 3339 form are checked. It also shows max_tokens completing the
  // turn, where refusal and cancelled fail it.
  GrokTurn grok_turn;
  auto live =
      map_grok_session_update(grok_turn, classify(R"({"result":{"stopReason":"max_tokens"}})"));
  ASSERT_EQ(live.size(), 1u);
  const auto& done = std::get<Completed>(live[0]).payload;
  EXPECT_EQ(done["conclusion"], "max_tokens");
  const std::string ended_at = done["ended_at"];
  EXPECT_TRUE(ended_at.ends_with("+00:00")) << ended_at;
  EXPECT_TRUE(util::parse_rfc3339(ended_at).ok()) << ended_at;
}

TEST(GrokMapping, NothingAfterTheTurnEnded) {
  GrokTurn turn;
  // The error frame finishes the turn. Both entry points then return an empty batch, and the count
  // stays at 1 because frames arriving after the end are not counted.
  EXPECT_EQ(map_grok_session_update(turn, classify(R"({"error":{"message":"x"}})")).size(), 1u);
  EXPECT_TRUE(map_grok_session_update(turn, classify(R"({"method":"session/update"})")).empty());
  EXPECT_TRUE(grok_turn_event(turn, "session/request_permission", Json::object()).empty());
  EXPECT_EQ(turn.frames_mapped, 1u);
}

TEST(GrokMapping, FramesMappedStopsAtItsMaximum) {
  GrokTurn turn;
  // Starting at the largest 64-bit value shows that the counter stays there; a plain increment
  // would wrap to 0. The event itself is still delivered.
  turn.frames_mapped = std::numeric_limits<std::uint64_t>::max();
  auto events = grok_turn_event(turn, "session/request_permission", Json::parse(R"({"id":1})"));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0], raw("session/request_permission", R"({"id":1})"));
  EXPECT_EQ(turn.frames_mapped, std::numeric_limits<std::uint64_t>::max());
}

TEST(GrokMapping, ApprovalDecisionsAreRefused) {
  // The sink has to exist before the call so that the record logged during it is captured.
  util::log::CaptureSink logs;
  GrokBridge bridge;
  async::Runtime rt{1};
  Status s =
      rt.block_on(grok_send_approval_decision(bridge, "ap-1", cloud::ApprovalDecision::Accept));
  // Reading the error below is only meaningful on a failed status, so the test stops here
  // otherwise.
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().message(),
            "grok bridge received approval ap-1 but approvals are auto-answered");
  auto records = logs.records();
  // Exactly one record is expected, which also guards the indexing below.
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0].level, util::log::Level::kError);
  EXPECT_EQ(records[0].target, "korvel::grok::bridge");
  EXPECT_EQ(records[0].message,
            "grok bridge received an approval decision but approvals are auto-answered inline; "
            "refusing to silently drop it");
  EXPECT_EQ(records[0].field("approval_id"), "ap-1");
}

}  // namespace mapping_t
}  // namespace
}  // namespace korvel::grok
