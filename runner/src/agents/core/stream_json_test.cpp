#include "agents/core/stream_json.h"

#include <gtest/gtest.h>

#include <limits>
#include <regex>
#include <string>

#include "agents/core/core_test_support.h"
#include "agents/core/hostile_lines.h"
#include "agents/core/stream_json_claude.h"
#include "agents/core/stream_json_reader.h"
#include "agents/core/stream_json_turn.h"
#include "testing/support/native_pipe.h"
#include "util/log.h"

namespace korvel::agent {
namespace {
namespace stream_json_t {

using nlohmann::json;

struct ClaudeCase {
  const char* line;
  // Index of the ClaudeStreamFrame alternative, or -1 for a decode error.
  int alternative;
};

TEST(ClaudeFrameDecode, SelectsTheRecordByTypeOrFails) {
  const ClaudeCase cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s","model":"m","x":1})", 0},
      {R"({"type":"system","session_id":"s"})", -1},  // no subtype
      {R"({"type":"system","subtype":"init","session_id":5})", -1},
      {R"({"type":"assistant","message":null})", 1},
      {R"({"type":"assistant"})", -1},
      {R"({"type":"user","message":{"content":[]}})", 2},
      {R"({"type":"user","session_id":null})", -1},
      {R"({"type":"stream_event","event":[1]})", 3},
      {R"({"type":"result","subtype":"success","total_cost_usd":2})", 4},
      {R"({"type":"result","subtype":"success","session_id":7})", -1},
      {R"({"type":"result","subtype":"success","is_error":"yes"})", -1},
      {R"({"type":"result","subtype":"success","total_cost_usd":"2"})", -1},
      {R"({"type":"result"})", -1},
      {R"({"type":"thinking","text":"x"})", 5},
      {R"({"type":7})", 5},
      {R"([1,2])", 5},
      {R"("just text")", 5},
      {R"({"no_type":true})", 5},
      {R"({"type":"user","type":"result","subtype":"ok"})", 4},  // the last member wins
      {R"({"type":"result","subtype":"x"} trailing)", -1},
      {"progress: 50%", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decode_claude_frame(c.line);
    if (c.alternative < 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(static_cast<int>(r->index()), c.alternative);
  }
}

TEST(ClaudeFrameDecode, KeepsTheMembersEachRecordNames) {
  auto system = decode_claude_frame(
      R"({"type":"system","subtype":"init","session_id":"s1","model":"m","other":[1]})");
  ASSERT_TRUE(system.ok());
  const auto& s = std::get<SystemEvent>(*system);
  EXPECT_EQ(s.subtype, "init");
  EXPECT_EQ(s.session_id, "s1");
  EXPECT_EQ(s.extra, json::parse(R"({"type":"system","model":"m","other":[1]})"));

  auto result = decode_claude_frame(R"({"type":"result","subtype":"success","total_cost_usd":2})");
  ASSERT_TRUE(result.ok());
  const auto& r = std::get<ResultEvent>(*result);
  EXPECT_EQ(r.total_cost_usd, 2.0);
  EXPECT_FALSE(r.is_error);
  EXPECT_FALSE(r.result);
  EXPECT_FALSE(r.usage);

  auto null_usage = decode_claude_frame(R"({"type":"result","subtype":"s","usage":null})");
  ASSERT_TRUE(null_usage.ok());
  EXPECT_FALSE(std::get<ResultEvent>(*null_usage).usage);

  // Why a start failed, read leniently: texts only.
  auto startup = decode_claude_frame(
      R"({"type":"result","subtype":"error_during_execution","errors":["No conversation",3],"startup_failure_reason":"resume_target_not_found"})");
  ASSERT_TRUE(startup.ok());
  EXPECT_EQ(std::get<ResultEvent>(*startup).startup_failure_reason, "resume_target_not_found");
  EXPECT_EQ(std::get<ResultEvent>(*startup).errors, std::vector<std::string>{"No conversation"});
  auto odd = decode_claude_frame(
      R"({"type":"result","subtype":"s","errors":"x","startup_failure_reason":7})");
  ASSERT_TRUE(odd.ok());
  EXPECT_FALSE(std::get<ResultEvent>(*odd).startup_failure_reason);
  EXPECT_TRUE(std::get<ResultEvent>(*odd).errors.empty());

  auto unknown = decode_claude_frame(R"({"type":"other","a":1})");
  ASSERT_TRUE(unknown.ok());
  EXPECT_EQ(std::get<UnknownFrame>(*unknown).value, json::parse(R"({"type":"other","a":1})"));
}

TEST(ClaudeFrameDecode, RefusesNestingBeyondTheLimit) {
  auto nested = [](int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') +
           std::string(static_cast<std::size_t>(depth), ']');
  };
  EXPECT_TRUE(decode_claude_frame(nested(100)).ok());
  EXPECT_FALSE(decode_claude_frame(nested(129)).ok());
}

TEST(SummarizeToolResult, YieldsOneOutcomePerToolResultBlockWithAnId) {
  json content = json::parse(R"([
    {"type":"text","text":"hello"},
    {"type":"tool_result","tool_use_id":"t1","is_error":true},
    {"type":"tool_result","tool_use_id":"t2"},
    {"type":"tool_result"},
    {"type":"tool_result","tool_use_id":"t3","is_error":false},
    {"type":"tool_result","tool_use_id":"t4","is_error":"no"},
    {"type":"tool_results","tool_use_id":"t5"},
    "tool_result"
  ])");
  std::vector<ToolResultOutcome> want = {
      {"t1", false}, {"t2", std::nullopt}, {"t3", true}, {"t4", std::nullopt}};
  EXPECT_EQ(summarize_tool_result(content), want);
  EXPECT_TRUE(summarize_tool_result(json::object()).empty());
}

TEST(TurnFrameDecode, SelectsTheRecordByTypeOrFails) {
  const ClaudeCase cases[] = {
      {R"({"type":"system","subtype":"init"})", 0},
      {R"({"type":"assistant","message":{"a":1}})", 1},
      {R"({"type":"user","message":null})", 2},
      {R"({"type":"tool_call","subtype":"started","call_id":"c"})", 3},
      {R"({"type":"tool_call","call_id":"c"})", -1},
      {R"({"type":"result","subtype":"success","duration_ms":1200})", 4},
      {R"({"type":"result","subtype":"success","duration_ms":1.5})", -1},
      {R"({"type":"result","subtype":"success","duration_ms":-1})", -1},
      {R"({"type":"result","subtype":"success","duration_ms":1e3})", -1},
      {R"({"type":"result","subtype":"success","duration_ms":"5"})", -1},
      {R"({"type":"stream_event","event":{}})", 5},  // not one of this model's types
      {R"(42)", 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto r = decode_turn_frame(c.line);
    if (c.alternative < 0) {
      EXPECT_FALSE(r.ok());
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().full();
    EXPECT_EQ(static_cast<int>(r->index()), c.alternative);
  }

  auto tool = decode_turn_frame(
      R"({"type":"tool_call","subtype":"started","session_id":"s","call_id":"c","tool_call":{}})");
  ASSERT_TRUE(tool.ok());
  EXPECT_EQ(std::get<ToolCallEvent>(*tool).extra,
            json::parse(R"({"type":"tool_call","call_id":"c","tool_call":{}})"));
  auto result = decode_turn_frame(
      R"({"type":"result","subtype":"success","result":"r","duration_ms":3,"request_id":"q"})");
  ASSERT_TRUE(result.ok());
  const auto& rr = std::get<TurnResultEvent>(*result);
  EXPECT_EQ(rr.duration_ms, 3u);
  EXPECT_EQ(rr.extra, json::parse(R"({"type":"result","request_id":"q"})"));
}

TEST(TurnFrameSessionId, ReadsTheRecordOrAnUnknownObjectsMember) {
  const std::pair<const char*, std::optional<std::string>> cases[] = {
      {R"({"type":"assistant","message":1,"session_id":"a"})", "a"},
      {R"({"type":"tool_call","subtype":"s"})", std::nullopt},
      {R"({"type":"result","subtype":"s","session_id":""})", ""},
      {R"({"type":"mystery","session_id":"u"})", "u"},
      {R"({"type":"mystery","session_id":3})", std::nullopt},
      {R"([1])", std::nullopt},
  };
  for (const auto& [line, want] : cases) {
    SCOPED_TRACE(line);
    auto frame = decode_turn_frame(line);
    ASSERT_TRUE(frame.ok());
    EXPECT_EQ(turn_frame_session_id(*frame), want);
  }
}

AgentEventBatch map_line(StreamJsonTurn& turn, const char* line) {
  auto frame = decode_turn_frame(line);
  EXPECT_TRUE(frame.ok()) << line;
  return map_turn_frame(turn, std::move(*frame), "cursor-agent");
}

TEST(TurnFrameMapping, FollowsTheTable) {
  struct Case {
    const char* line;
    AgentEventBatch want;
  };
  const Case cases[] = {
      {R"({"type":"system","subtype":"init","session_id":"s"})", {}},
      {R"({"type":"system","subtype":"status","session_id":"s","x":1})",
       {RawEvent{"system/status", json::parse(R"({"type":"system","x":1})")}}},
      {R"({"type":"assistant","message":{"content":[]},"session_id":"s"})",
       {RawEvent{"assistant/message", json::parse(R"({"content":[]})")}}},
      {R"({"type":"user","message":"hi"})", {RawEvent{"user/message", "hi"}}},
      {R"({"type":"tool_call","subtype":"started","session_id":"s","a":1,"b":2})",
       {RawEvent{"tool_call/started", json::parse(R"({"type":"tool_call","a":1,"b":2})")}}},
      {R"([true])", {RawEvent{"unknown", json::parse("[true]")}}},
      {R"({"type":"result","subtype":"success","is_error":true})",
       {Failed{"cursor-agent result subtype: success", cloud::FailureReason::AgentCrash}}},
      {R"({"type":"result","subtype":"errorless","result":"bad"})",
       {Failed{"bad", cloud::FailureReason::AgentCrash}}},
      {R"({"type":"result","subtype":"error","result":""})",
       {Failed{"", cloud::FailureReason::AgentCrash}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    StreamJsonTurn turn;
    EXPECT_EQ(map_line(turn, c.line), c.want);
    EXPECT_EQ(turn.frames_mapped, 1u);
  }
}

TEST(TurnFrameMapping, ResultCompletesWithItsPayloadAndEndsTheTurn) {
  StreamJsonTurn turn;
  auto events = map_line(turn, R"({"type":"result","subtype":"success","result":"done",
                                   "duration_ms":1200})");
  ASSERT_EQ(events.size(), 1u);
  const auto& payload = std::get<Completed>(events[0]).payload;
  EXPECT_EQ(payload.at("conclusion"), "success");
  EXPECT_EQ(payload.at("result"), "done");
  EXPECT_EQ(payload.at("duration_ms"), 1200);
  EXPECT_EQ(payload.size(), 4u);
  EXPECT_TRUE(turn.finished);

  EXPECT_TRUE(map_line(turn, R"({"type":"assistant","message":1})").empty());
  EXPECT_EQ(turn.frames_mapped, 1u);

  StreamJsonTurn bare;
  auto short_result = map_line(bare, R"({"type":"result","subtype":"err"})");
  const auto& p = std::get<Completed>(short_result.at(0)).payload;
  EXPECT_TRUE(p.at("result").is_null());
  EXPECT_TRUE(p.at("duration_ms").is_null());
}

TEST(TurnFrameMapping, FrameCountStopsAtItsMaximum) {
  StreamJsonTurn turn;
  turn.frames_mapped = std::numeric_limits<std::uint64_t>::max();
  map_line(turn, R"({"type":"user","message":1})");
  EXPECT_EQ(turn.frames_mapped, std::numeric_limits<std::uint64_t>::max());
}

TEST(StreamJsonTexts, EndedAtUsesAZeroOffsetAndMadeUpIdsTheRunId) {
  std::string ended = stream_json::ended_at_now();
  EXPECT_TRUE(std::regex_match(
      ended, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{3}|\.\d{6}|\.\d{9})?\+00:00)")))
      << ended;
  auto run = util::Uuid::parse("4F0C2B6A-1D2E-4C3B-9A8F-0123456789AB");
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(stream_json::made_up_session_id("cursor-", *run),
            "cursor-4f0c2b6a-1d2e-4c3b-9a8f-0123456789ab");
  EXPECT_EQ(stream_json::init_model(json::parse(R"({"model":"m"})")), "m");
  EXPECT_EQ(stream_json::init_model(json::parse(R"({"model":""})")), std::nullopt);
  EXPECT_EQ(stream_json::init_model(json::parse(R"({"model":3})")), std::nullopt);
}

TEST(StreamJsonLine, WarnsThenPassesJsonOnAsUnknownAndDropsTheRest) {
  constexpr StreamJsonReaderTexts texts{"claude", "stream-json", "korvel::claude_code::process"};
  auto unknown = [](json v) { return ClaudeStreamFrame(UnknownFrame{std::move(v)}); };
  util::log::CaptureSink sink;

  auto ok = decode_stream_json_line<ClaudeStreamFrame>(R"({"type":"assistant","message":1})",
                                                       decode_claude_frame_value, unknown, texts);
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->index(), 1u);
  EXPECT_TRUE(sink.records().empty());

  auto fallback = decode_stream_json_line<ClaudeStreamFrame>(
      R"({"type":"user"})", decode_claude_frame_value, unknown, texts);
  ASSERT_TRUE(fallback);
  EXPECT_EQ(std::get<UnknownFrame>(*fallback).value, json::parse(R"({"type":"user"})"));

  auto dropped = decode_stream_json_line<ClaudeStreamFrame>("not json", decode_claude_frame_value,
                                                            unknown, texts);
  EXPECT_FALSE(dropped);

  auto records = sink.records();
  ASSERT_EQ(records.size(), 2u);
  for (const auto& r : records) {
    EXPECT_EQ(r.level, util::log::Level::kWarn);
    EXPECT_EQ(r.target, "korvel::claude_code::process");
  }
  EXPECT_TRUE(records[0].message.starts_with(
      "claude emitted unparsable stream-json (missing field `message`"))
      << records[0].message;
  EXPECT_TRUE(records[0].message.ends_with("): {\"type\":\"user\"}")) << records[0].message;
  EXPECT_TRUE(records[1].message.ends_with("): not json")) << records[1].message;
}

TEST(StreamJsonLine, ReaderSkipsLinesThatAreNotUtf8AndReadsOn) {
  constexpr StreamJsonReaderTexts texts{"claude", "stream-json", "korvel::claude_code::process"};
  async::Runtime rt(1);
  for (const auto& line : test::hostile_lines()) {
    if (!line.bad_utf8) continue;  // the frame decoder's to refuse
    util::log::CaptureSink sink;
    std::string bytes = "{\"a\":1}\n" + line.bytes + "\n{\"b\":2}\n";
    auto fds = korvel::testing::make_native_pipe();
    korvel::testing::write_native(fds.write_end, bytes);
    korvel::testing::close_native(fds.write_end);
    auto body = [&]() -> boost::asio::awaitable<std::vector<std::string>> {
      platform::PipeReader pipe(co_await boost::asio::this_coro::executor, fds.read_end);
      std::vector<std::string> out;
      std::string text;
      for (;;) {
        auto more = co_await next_stream_json_line(pipe, text, texts);
        if (!more.ok() || !*more) co_return out;
        out.push_back(text);
      }
    };
    EXPECT_EQ(test::run(rt, body()), (std::vector<std::string>{"{\"a\":1}", "{\"b\":2}"}))
        << line.name;
    auto records = sink.records();
    ASSERT_EQ(records.size(), 1u) << line.name;
    EXPECT_NE(records[0].message.find("(invalid UTF-8 at byte "), std::string::npos)
        << records[0].message;
  }
}

}  // namespace stream_json_t
}  // namespace
}  // namespace korvel::agent
