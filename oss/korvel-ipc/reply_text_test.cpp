/*
 * Compares reply_debug_text with exact expected texts, covering the output shapes: name alone,
 * record in parentheses, list, free-form JSON and chat frame members. A table drives a single loop
 * of comparisons.
 */
#include "oss/korvel-ipc/reply_text.h"

#include <gtest/gtest.h>

namespace korvel::desktop_ipc {
namespace {

namespace response = ipc::response;

TEST(ReplyTextTest, RepliesShowTheirNameAndTheirMembersInOrder) {
  const auto session = util::Uuid::parse("5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81").value();
  ipc::Report report;
  report.checks.push_back(ipc::Check{"codex-auth", false, "no \"token\"", true});
  struct Case {
    ipc::Response reply;
    std::string text;
  };
  // Config is given its keys as b, a but expects a, b, because nlohmann::json sorts object keys.
  // Nested records carry no type name, so the check inside Report prints as bare braces.
  // ChatEvent's null payload covers None.
  const std::vector<Case> cases = {
      {response::Ack{}, "Ack"},
      {response::Error{ipc::RpcError{400, "bad\nrequest"}},
       R"(Error(RpcError { code: 400, message: "bad\nrequest" }))"},
      {response::Doctor{report},
       R"(Doctor(Report { checks: [{ name: "codex-auth", ok: false, detail: "no \"token\"", blocker: true }] }))"},
      {response::Runs{}, "Runs([])"},
      {response::Config{nlohmann::json::parse(R"({"b":1,"a":[true]})")},
       R"(Config({"a":[true],"b":1}))"},
      {response::ChatClosed{session, util::Timestamp::from_unix(1767323045)},
       R"(ChatClosed { chat_session_id: "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81", closed_at: "2026-01-02T03:04:05Z" })"},
      {response::ChatEvent{session, 7, "delta", nullptr},
       R"(ChatEvent { chat_session_id: "5f1e6c3a-8d7b-4e2a-9c41-0b3d2e6f7a81", bridge_seq: 7, kind: "delta", payload: None })"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(reply_debug_text(c.reply), c.text);
  }
}

}  // namespace
}  // namespace korvel::desktop_ipc
