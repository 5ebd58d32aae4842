#include "agents/codex/messages.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace korvel::codex {
namespace {
namespace messages_t {

TEST(CodexMessages, GoldenLines) {
  const std::pair<std::string, std::string> cases[] = {
      {request_message(1, "initialize", initialize_params("0.1.23-rc.7")),
       R"({"jsonrpc":"2.0","id":1,"method":"initialize","params":{"clientInfo":{"name":"korvel","version":"0.1.23-rc.7"}}})"},
      {notification_message("initialized", "null"),
       R"({"jsonrpc":"2.0","method":"initialized","params":null})"},
      {request_message(2, "thread/start", thread_start_params("/w/a \"b\"", "gpt-x", kCodexAsks)),
       R"({"jsonrpc":"2.0","id":2,"method":"thread/start","params":{"cwd":"/w/a \"b\"","model":"gpt-x","sandbox":"workspace-write","approvalPolicy":"untrusted"}})"},
      {thread_start_params("/w", std::nullopt, kCodexAsks),
       R"({"cwd":"/w","sandbox":"workspace-write","approvalPolicy":"untrusted"})"},
      {turn_start_params("t1", "do it\n", "m", "high"),
       R"({"threadId":"t1","input":[{"type":"text","text":"do it\n"}],"model":"m","effort":"high"})"},
      {turn_start_params("t1", "x", std::nullopt, std::nullopt),
       R"({"threadId":"t1","input":[{"type":"text","text":"x"}]})"},
      {approval_reply("0", cloud::ApprovalDecision::Decline),
       R"({"jsonrpc":"2.0","id":0,"result":{"decision":"decline"}})"},
      {approval_reply(R"("r-2")", cloud::ApprovalDecision::AcceptForSession),
       R"({"jsonrpc":"2.0","id":"r-2","result":{"decision":"acceptForSession"}})"},
      {approval_reply("3", cloud::ApprovalDecision::Accept),
       R"({"jsonrpc":"2.0","id":3,"result":{"decision":"accept"}})"},
      {request_message(7, "turn/interrupt", turn_interrupt_params("th-1", "turn-2")),
       R"({"jsonrpc":"2.0","id":7,"method":"turn/interrupt","params":{"threadId":"th-1","turnId":"turn-2"}})"},
      {method_not_found_reply(nlohmann::json(9), "execCommand"),
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32601,"message":"method not found: execCommand"}})"},
      {method_not_found_reply(nlohmann::json("r1"), "x"),
       R"({"jsonrpc":"2.0","id":"r1","error":{"code":-32601,"message":"method not found: x"}})"},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

}  // namespace messages_t
}  // namespace
}  // namespace korvel::codex
