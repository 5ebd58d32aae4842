/*
 * Checks the event helpers on hand-built events and JSON params. Most tests hold a table of inputs
 * with the wanted result and run a helper over it, comparing whole values, so an unexpected extra
 * field or element fails too. The tables pair accepted shapes with near misses that differ in one
 * respect, which pins down the condition that rejects each. The length limits are tested with a
 * two-byte character lying across the cut.
 */
#include "agents/core/event_helpers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvel::agent {
namespace {
namespace event_helpers_t {

using nlohmann::json;
using ::testing::ElementsAre;

// 63 ASCII bytes then "é" (2 bytes): a cut at 64 falls inside the character.
const std::string kLongMethod = std::string(63, 'm') + "\xC3\xA9" + "tail";

// The long method shows the two limits apart: its kind is cut to 63 bytes, since byte 64 is the
// first half of a character, while its summary of 11 + 63 + 2 + 4 = 80 bytes stays whole.
TEST(AgentEventKind, EachKindsText) {
  struct Case {
    AgentEvent event;
    std::string kind;
    std::string summary;
  } cases[] = {
      {RunStarted{"t1"}, "run/started", "run started thread=t1"},
      {RawEvent{"item/started", json::object()}, "item/started", "raw method=item/started"},
      {RawEvent{kLongMethod, nullptr}, std::string(63, 'm'), "raw method=" + kLongMethod},
      {ApprovalRequestEvent{"a1", cloud::ApprovalKind::CommandExecution, json::object(), "why"},
       "approval/request", "approval request id=a1 kind=CommandExecution"},
      {AwaitingReauth{"x"}, "auth/awaiting_reauth", "awaiting reauth"},
      {Completed{json::object()}, "run/completed", "run completed"},
      {Failed{"d", cloud::FailureReason::AgentCrash}, "run/failed", "run failed reason=AgentCrash"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agent_event_kind(c.event), c.kind);
    EXPECT_EQ(summarize_agent_event(c.event), c.summary);
  }
}

TEST(SummarizeAgentEvent, CutsAt200BytesOnACharacterBoundary) {
  // "raw method=" is 11 bytes; 188 more reach 199, and the next character
  // would end at byte 201.
  std::string method = std::string(188, 'x') + "\xC3\xA9" + "yyy";
  auto s = summarize_agent_event(RawEvent{method, nullptr});
  EXPECT_EQ(s, "raw method=" + std::string(188, 'x'));
  // 11 + 500 bytes are well over the limit, so this covers a long text without a multi-byte
  // character at the cut.
  EXPECT_LE(summarize_agent_event(RawEvent{std::string(500, 'z'), nullptr}).size(), 200u);
}

// An empty result is wanted whenever one of the three counts is missing, negative, fractional or a
// string, even if the other two are good.
TEST(ExtractTokenUsage, NonNegativeIntegersOnly) {
  struct Case {
    // A braced list made up of pairs that begin with a string becomes a JSON object, so the tables
    // below spell out json::array where an array is meant. Plain int literals are stored as signed
    // numbers and the ULL literal as unsigned, so both number branches of the reader are run.
    json params;
    std::optional<cloud::TokenUsage> want;
  } cases[] = {
      {{{"usage", {{"input_tokens", 5}, {"output_tokens", 7}, {"total_tokens", 12}}}},
       cloud::TokenUsage{5, 7, 12}},
      {{{"input_tokens", 5}, {"output_tokens", 7}, {"total_tokens", 12}},
       cloud::TokenUsage{5, 7, 12}},
      {{{"usage", {{"input_tokens", 5}, {"output_tokens", 7}}}}, std::nullopt},
      // "usage" present wins even when the top level would do.
      {{{"usage", json::object()}, {"input_tokens", 1}, {"output_tokens", 1}, {"total_tokens", 2}},
       std::nullopt},
      {{{"input_tokens", -1}, {"output_tokens", 7}, {"total_tokens", 12}}, std::nullopt},
      {{{"input_tokens", 1.5}, {"output_tokens", 7}, {"total_tokens", 12}}, std::nullopt},
      {{{"input_tokens", "5"}, {"output_tokens", 7}, {"total_tokens", 12}}, std::nullopt},
      {json::array({1, 2, 3}), std::nullopt},
      // The Codex app server's running totals; "last" is the latest call only.
      {{{"threadId", "th"},
        {"tokenUsage",
         {{"total", {{"totalTokens", 21}, {"inputTokens", 15}, {"outputTokens", 6}}},
          {"last", {{"totalTokens", 7}, {"inputTokens", 5}, {"outputTokens", 2}}}}}},
       cloud::TokenUsage{15, 6, 21}},
      {{{"tokenUsage", {{"last", {{"totalTokens", 7}, {"inputTokens", 5}, {"outputTokens", 2}}}}}},
       std::nullopt},
      {{{"tokenUsage",
         {{"total", {{"total_tokens", 7}, {"input_tokens", 5}, {"output_tokens", 2}}}}}},
       std::nullopt},
      {{{"input_tokens", 18446744073709551615ULL}, {"output_tokens", 0}, {"total_tokens", 0}},
       cloud::TokenUsage{18446744073709551615ULL, 0, 0}},
  };
  // The params are printed on failure, because the loop alone does not tell which case broke.
  for (const auto& c : cases) EXPECT_EQ(extract_token_usage(c.params), c.want) << c.params;
}

// The rejected items each break one condition: a status other than inProgress, a blank command,
// another item type. The last case has params that item/started would accept, so the method alone
// turns it down. In the content array " two " replaces "one" and is trimmed, while the Read call
// and the empty command after it do not replace "two".
TEST(ReadExecCommandStart, CommandExecutionItemsAndBashToolUses) {
  // A fixed time, so that the snapshots can be compared whole, stamp included.
  const auto now = util::Timestamp::from_unix(1'700'000'000);
  struct Case {
    std::string method;
    json params;
    std::optional<ipc::ExecCommandSnapshot> want;
  } cases[] = {
      {"item/started",
       {{"item",
         {{"type", "commandExecution"},
          {"status", "inProgress"},
          {"command", "  ls -la \n"},
          {"cwd", "/w"},
          {"id", "c1"}}}},
       ipc::ExecCommandSnapshot{"ls -la", "/w", "c1", now, std::nullopt, std::nullopt}},
      {"item/started",
       {{"item", {{"type", "commandExecution"}, {"status", "inProgress"}, {"command", "pwd"}}}},
       ipc::ExecCommandSnapshot{"pwd", std::nullopt, std::nullopt, now, std::nullopt,
                                std::nullopt}},
      {"item/started",
       {{"item", {{"type", "commandExecution"}, {"status", "completed"}, {"command", "ls"}}}},
       std::nullopt},
      {"item/started",
       {{"item", {{"type", "commandExecution"}, {"status", "inProgress"}, {"command", "  "}}}},
       std::nullopt},
      {"item/started",
       {{"item", {{"type", "fileChange"}, {"status", "inProgress"}, {"command", "ls"}}}},
       std::nullopt},
      {"assistant/message",
       {{"content",
         json::array({{{"type", "tool_use"},
                       {"name", "Bash"},
                       {"input", {{"command", "one"}}},
                       {"id", "t1"}},
                      {{"type", "tool_use"},
                       {"name", "Bash"},
                       {"input", {{"command", " two "}}},
                       {"id", "t2"}},
                      {{"type", "tool_use"}, {"name", "Read"}, {"input", {{"command", "x"}}}},
                      {{"type", "tool_use"}, {"name", "Bash"}, {"input", {{"command", ""}}}}})}},
       ipc::ExecCommandSnapshot{"two", std::nullopt, "t2", now, std::nullopt, std::nullopt}},
      {"assistant/message", {{"content", "not an array"}}, std::nullopt},
      {"item/completed",
       {{"item", {{"type", "commandExecution"}, {"status", "inProgress"}, {"command", "ls"}}}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_exec_command_start(c.method, c.params, now), c.want) << c.params;
  }
}

// Results keep the order of the content array. is_error true gives t1 false, no is_error gives t2
// an unknown outcome, and is_error false gives t3 true; the text element and the result without an
// id are left out. For items, the numeric status 3 is unknown rather than failed, and an item
// without an id reports nothing.
TEST(ReadExecCommandCompletions, ToolResultsAndCompletedItems) {
  struct Case {
    std::string method;
    json params;
    // An empty list stands for an event that reports no finished command, as with item/started.
    std::vector<ExecCompletion> want;
  } cases[] = {
      {"user/toolResult",
       {{"content",
         json::array({{{"type", "text"}, {"text", "x"}},
                      {{"type", "tool_result"}, {"tool_use_id", "t1"}, {"is_error", true}},
                      {{"type", "tool_result"}, {"tool_use_id", "t2"}},
                      {{"type", "tool_result"}, {"tool_use_id", "t3"}, {"is_error", false}},
                      {{"type", "tool_result"}, {"is_error", false}}})}},
       {{"t1", false}, {"t2", std::nullopt}, {"t3", true}}},
      {"item/completed",
       {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"status", "completed"}}}},
       {{"c1", true}}},
      {"item/completed",
       {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"status", "failed"}}}},
       {{"c1", false}}},
      {"item/completed",
       {{"item", {{"type", "commandExecution"}, {"id", "c1"}, {"status", 3}}}},
       {{"c1", std::nullopt}}},
      {"item/completed", {{"item", {{"type", "commandExecution"}, {"status", "completed"}}}}, {}},
      {"item/started", {{"item", {{"type", "commandExecution"}, {"id", "c1"}}}}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_exec_command_completions(c.method, c.params), c.want) << c.params;
  }
}

// The tool_use element carries a "text" member too, so it is its type that keeps "no" out of the
// result. The blank text block adds neither text nor a second separator, and a delta event gives
// nothing, as its method is not one that is read.
TEST(ReadAgentMessageText, AgentMessagesAndTextBlocks) {
  struct Case {
    std::string method;
    json params;
    std::optional<std::string> want;
  } cases[] = {
      {"item/completed",
       {{"item", {{"type", "agentMessage"}, {"text", "  hi there \n"}}}},
       "hi there"},
      {"item/completed", {{"item", {{"type", "agentMessage"}, {"text", "   "}}}}, std::nullopt},
      {"item/completed", {{"item", {{"type", "reasoning"}, {"text", "x"}}}}, std::nullopt},
      {"assistant/message",
       {{"content", json::array({{{"type", "text"}, {"text", " one "}},
                                 {{"type", "tool_use"}, {"text", "no"}},
                                 {{"type", "text"}, {"text", "  "}},
                                 {{"type", "text"}, {"text", "two"}}})}},
       "one\n\ntwo"},
      {"assistant/message", {{"content", json::array()}}, std::nullopt},
      {"item/agentMessage/delta", {{"delta", "x"}}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_agent_message_text(c.method, c.params), c.want) << c.params;
  }
  // 3999 + 2 = 4001 bytes, one over the limit. A cut at 4000 would split the last character, so
  // the whole character goes and 3999 bytes remain.
  std::string big = std::string(3999, 'a') + "\xC3\xA9";
  auto cut = read_agent_message_text("item/completed",
                                     {{"item", {{"type", "agentMessage"}, {"text", big}}}});
  EXPECT_EQ(cut, std::string(3999, 'a'));
}

}  // namespace event_helpers_t
}  // namespace
}  // namespace korvel::agent
