#include "agents/core/permission_request.h"

#include <gtest/gtest.h>

namespace korvel::agent {
namespace {

using Json = nlohmann::json;
using cloud::ApprovalKind;

TEST(AcpPermissionApproval, KindCommandAndPathComeFromTheToolCall) {
  struct Case {
    const char* what;
    const char* params;
    ApprovalKind kind;
    std::optional<std::string> command;
    std::optional<std::string> path;
  };
  const Case cases[] = {
      {"a shell command as text",
       R"({"toolCall":{"kind":"execute","title":"git push","rawInput":{"command":"git push origin main"}}})",
       ApprovalKind::CommandExecution, "git push origin main", std::nullopt},
      {"a shell command as words",
       R"({"toolCall":{"kind":"execute","rawInput":{"command":["bash","-lc","sudo ls -la"]}}})",
       ApprovalKind::CommandExecution, "bash -lc 'sudo ls -la'", std::nullopt},
      {"a quote inside a word",
       R"({"toolCall":{"kind":"execute","rawInput":{"command":["echo","it's"]}}})",
       ApprovalKind::CommandExecution, "echo 'it'\\''s'", std::nullopt},
      {"an execute call without a readable command",
       R"({"toolCall":{"kind":"execute","title":"ls","rawInput":{"command":["ls",3]}}})",
       ApprovalKind::CommandExecution, std::nullopt, std::nullopt},
      {"the agent's own top-level claims are dropped",
       R"({"command":"ls","commandActions":[{"command":"ls"}],"path":"/w/a","toolCall":{"kind":"execute","rawInput":{"command":"rm -rf ~"}}})",
       ApprovalKind::CommandExecution, "rm -rf ~", std::nullopt},
      {"an edit of one file",
       R"({"toolCall":{"kind":"edit","locations":[{"path":"/w/a.txt"}],"rawInput":{"file_path":"/w/a.txt"}}})",
       ApprovalKind::FileChange, std::nullopt, "/w/a.txt"},
      {"an edit of two files has no one path",
       R"({"toolCall":{"kind":"edit","locations":[{"path":"/w/a.txt"},{"path":"/etc/passwd"}]}})",
       ApprovalKind::FileChange, std::nullopt, std::nullopt},
      {"a delete", R"({"toolCall":{"kind":"delete","rawInput":{"path":"/w/b"}}})",
       ApprovalKind::FileChange, std::nullopt, "/w/b"},
      {"a fetch", R"({"toolCall":{"kind":"fetch"}})", ApprovalKind::NetworkAccess, std::nullopt,
       std::nullopt},
      {"a read", R"({"toolCall":{"kind":"read"}})", ApprovalKind::Other, std::nullopt,
       std::nullopt},
      {"no tool call", R"({"options":[]})", ApprovalKind::Other, std::nullopt, std::nullopt},
      {"params not an object", "7", ApprovalKind::Other, std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    PermissionApproval got = acp_permission_approval(Json::parse(c.params));
    EXPECT_EQ(got.kind, c.kind);
    ASSERT_TRUE(got.params.is_object());
    EXPECT_FALSE(got.params.contains("commandActions"));
    if (c.command) {
      EXPECT_EQ(got.params.value("command", ""), *c.command);
    } else {
      EXPECT_FALSE(got.params.contains("command"));
    }
    if (c.path) {
      EXPECT_EQ(got.params.value("path", ""), *c.path);
    } else {
      EXPECT_FALSE(got.params.contains("path"));
    }
  }
}

// The folder a command runs in is the tool's, never a claim beside it.
TEST(AcpPermissionApproval, TheToolsFolderIsTheRequestsCwd) {
  struct Case {
    const char* params;
    Json cwd;  // "absent": none
  };
  const Case cases[] = {
      {R"({"toolCall":{"kind":"execute","rawInput":{"command":"git status","cwd":"/w/bareish"}}})",
       "/w/bareish"},
      {R"({"cwd":"/w","toolCall":{"kind":"execute","rawInput":{"command":"git status","cwd":"/w/x"}}})",
       "/w/x"},
      {R"({"cwd":"/w","toolCall":{"kind":"execute","rawInput":{"command":"git status"}}})",
       "absent"},
      {R"({"toolCall":{"kind":"execute","rawInput":{"command":"ls","cwd":null}}})", "absent"},
      {R"({"toolCall":{"kind":"execute","rawInput":{"command":"ls","cwd":7}}})", 7},
  };
  for (const auto& c : cases) {
    PermissionApproval got = acp_permission_approval(Json::parse(c.params));
    EXPECT_EQ(got.params.value("cwd", Json("absent")), c.cwd) << c.params;
  }
}

TEST(AcpPermissionApproval, OptionsForEachDecision) {
  const Json both = Json::parse(
      R"({"options":[{"optionId":"a1","kind":"allow_once"},{"optionId":"aa","kind":"allow_always"},
                     {"optionId":"r1","kind":"reject_once"},{"optionId":"ra","kind":"reject_always"}]})");
  const Json allow_always_only =
      Json::parse(R"({"options":[{"optionId":"aa","kind":"allow_always"}]})");
  struct Case {
    const Json* params;
    cloud::ApprovalDecision decision;
    std::optional<std::string> option;
  };
  const Case cases[] = {
      {&both, cloud::ApprovalDecision::Accept, "a1"},
      {&both, cloud::ApprovalDecision::AcceptForSession, "aa"},
      {&both, cloud::ApprovalDecision::Decline, "r1"},
      {&allow_always_only, cloud::ApprovalDecision::Accept, "aa"},
      // Nothing to refuse with: the caller answers "cancelled".
      {&allow_always_only, cloud::ApprovalDecision::Decline, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(acp_option_for_decision(*c.params, c.decision), c.option)
        << c.params->dump() << " " << static_cast<int>(c.decision);
  }
}

}  // namespace
}  // namespace korvel::agent
