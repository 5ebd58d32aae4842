#include "agents/core/output_text.h"

#include <gtest/gtest.h>

#include "agents/core/acp_message.h"

namespace korvel::agent {
namespace {
namespace output_text_t {

using nlohmann::json;

TEST(TextDelta, MethodsAndShapes) {
  struct Case {
    std::string method;
    json payload;
    bool delta;
    std::optional<std::string> text;
  } cases[] = {
      {"stream_event/content_block_delta",
       {{"delta", {{"type", "text_delta"}, {"text", "hi"}}}},
       true,
       "hi"},
      {"stream_event/content_block_delta",
       {{"delta", {{"type", "text_delta"}, {"text", ""}}}},
       true,
       ""},
      {"stream_event/content_block_delta",
       {{"delta", {{"type", "input_json_delta"}, {"text", "hi"}}}},
       false,
       "hi"},
      {"stream_event/content_block_delta",
       {{"delta", {{"type", "text_delta"}}}},
       false,
       std::nullopt},
      {"item/agentMessage/delta", {{"delta", "a"}, {"text", "b"}}, true, "a"},
      {"item/agentMessage/delta", {{"delta", {{"text", "c"}}}, {"text", "b"}}, true, "c"},
      {"item/agentMessage/delta", {{"text", "b"}}, true, "b"},
      {"item/agentMessage/delta", {{"delta", 3}}, false, std::nullopt},
      {"Item/agentMessage/delta", {{"delta", "a"}}, false, "a"},
      {"item/agentMessage/delta", "just text", false, std::nullopt},
      // What the ACP agents stream a reply as.
      {"session/update/agent_message_chunk",
       {{"sessionId", "s"},
        {"update",
         {{"sessionUpdate", "agent_message_chunk"},
          {"content", {{"type", "text"}, {"text", "hel"}}}}}},
       true,
       "hel"},
      {"session/update/agent_message_chunk",
       {{"update",
         {{"sessionUpdate", "agent_message_chunk"},
          {"content", {{"type", "image"}, {"data", "…"}}}}}},
       false,
       std::nullopt},
      {"session/update/agent_thought_chunk",
       {{"update",
         {{"sessionUpdate", "agent_thought_chunk"},
          {"content", {{"type", "text"}, {"text", "hmm"}}}}}},
       false,
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_text_delta_event(c.method, c.payload), c.delta) << c.method << " " << c.payload;
    auto text = chat_delta_text(c.payload);
    EXPECT_EQ(text ? std::optional<std::string>(*text) : std::nullopt, c.text) << c.payload;
  }
}

TEST(FinalMessageText, FirstNonEmptyStringMember) {
  struct Case {
    json payload;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"done", "done"},
      {{{"result", ""}, {"message", "m"}}, "m"},
      {{{"content", "c"}, {"summary", "s"}, {"output", 4}}, "s"},
      {{{"result", nullptr}, {"text", "t"}}, "t"},
      {json::object(), std::nullopt},
      {3, std::nullopt},
      {json::array({"x"}), std::nullopt},
      {nullptr, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(final_message_text(c.payload), c.want) << c.payload;
}

TEST(StampTimingPayload, SetsStageAndTime) {
  const auto now = util::Timestamp::from_unix(1'700'000'000, 120'000'000);
  EXPECT_EQ(stamp_timing_payload("spawned", nullptr, now),
            (json{{"stage", "spawned"}, {"runner_recorded_at", "2023-11-14T22:13:20.120Z"}}));
  EXPECT_EQ(stamp_timing_payload("x", json{{"stage", "old"}, {"keep", 1}},
                                 util::Timestamp::from_unix(1'700'000'000)),
            (json{{"stage", "x"}, {"keep", 1}, {"runner_recorded_at", "2023-11-14T22:13:20Z"}}));
  EXPECT_EQ(stamp_timing_payload("y", json::array({1}), now).size(), 2u);
}

TEST(ProcessLiveness, ExitedOnceTheSnapshotIsPublished) {
  auto [tx, rx] = new_exit_cell();
  ProcessHandles handles;
  handles.pid = 7;
  handles.exit = rx;
  EXPECT_FALSE(process_exited(handles));
  auto view = process_handles_view(handles);
  EXPECT_EQ(view.pid, 7u);
  EXPECT_FALSE(view.exit.has_changed());
  EXPECT_TRUE(tx.send(ExitSnapshot{0, std::nullopt, util::Timestamp::from_unix(1)}));
  EXPECT_TRUE(process_exited(handles));
  EXPECT_TRUE(view.exit.has_changed());
  EXPECT_TRUE(view.exit.borrow().has_value());
}

TEST(AcpClassification, Table) {
  enum Kind { kNotification, kError, kResponse, kOther };
  struct Case {
    json frame;
    Kind kind;
  } cases[] = {
      {{{"method", 7}, {"error", json::object()}}, kError},
      {{{"error", json::object()}, {"result", json::object()}}, kError},
      {{{"id", 2}, {"result", json::object()}}, kResponse},
      {{{"method", "session/update"}}, kNotification},
      {{{"id", 4}, {"method", "session/other"}, {"params", {{"a", 1}}}}, kNotification},
      {json::array({1, 2}), kOther},
      {json::object(), kOther},
      {{{"id", 1}}, kOther},
  };
  for (const auto& c : cases) {
    auto m = classify_acp_frame(c.frame);
    EXPECT_EQ(static_cast<Kind>(m.index()), c.kind) << c.frame;
  }
  auto n = std::get<AcpNotification>(classify_acp_frame({{"method", "session/update"}}));
  EXPECT_EQ(n.method, "session/update");
  EXPECT_TRUE(n.params.is_null());

  struct PermissionCase {
    json frame;
    bool want;
  } permission[] = {
      {{{"id", 4}, {"method", "session/request_permission"}, {"params", json::object()}}, true},
      {{{"method", "session/request_permission"}}, false},
      {{{"id", 4}, {"method", "session/update"}}, false},
      {json::array({"session/request_permission"}), false},
  };
  for (const auto& c : permission) EXPECT_EQ(is_permission_request(c.frame), c.want) << c.frame;
}

}  // namespace output_text_t
}  // namespace
}  // namespace korvel::agent
