// Opt-in (scripts/test-real-agents): the real agent programs behind `korvel
// __run` leave every command they run to the approval policy.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>

#include "config/approval_policy.h"
#include "daemon/run_process_test_util.h"
#include "testing/support/git_fixture.h"

namespace korvel::daemon {

using namespace std::chrono_literals;
using test::DaemonDirs;

// Opt-in (scripts/test-real-agents codex_daemon, claude_code_daemon): the
// real agent behind the whole daemon, against the mock model, under two
// runners. Under a policy with all three auto-approvals on and an empty deny
// list, `touch` outside the workspace is asked of the cloud and does not run
// unasked (the test declines it); under the default policy every disguised
// spelling of a denied command is refused on the machine, logged, and never
// reaches the cloud as a question.
void RunProcessTest::real_agent_leaves_every_command_to_the_policy(config::AgentKind kind,
                                                                   const std::string& program) {
  testing::FakeCloud& cloud = *cloud_;
  const std::string tag(config::agent_kind_spelling(kind));
  auto configured = [&](const std::string& name) {
    auto r = test::enrolled_runner(cloud, dirs_.paths, name);
    EXPECT_TRUE(testing::make_repo(r.workspace.working_dir).ok());
    r.agent.kind = kind;
    r.codex.binary = program;
    r.claude_code.binary = program;
    return r;
  };
  auto open = configured(tag + "-open");
  open.approval_policy = config::approval_policy_defaults();
  open.approval_policy.denylist_commands.clear();
  open.approval_policy.auto_approve_readonly_shell = true;
  open.approval_policy.auto_approve_workspace_writes = true;
  open.approval_policy.auto_approve_network = true;
  auto guarded = configured(tag + "-default");
  guarded.approval_policy = config::approval_policy_defaults();
  test::save(dirs_.paths, test::config_for(cloud.base_url(), {open, guarded}));
  std::vector<std::string> env;
  if (const char* wire = ::getenv("KORVEL_CODEX_WIRE_LOG")) {
    env.push_back(std::string("KORVEL_CODEX_WIRE_LOG=") + wire);
  }
  DaemonProcess daemon(dirs_, {"__run"}, env, "policy-" + tag);
  for (const auto* r : {&open, &guarded}) {
    const std::string id = r->runner_id.to_string();
    ASSERT_TRUE(cloud.wait_until([&] { return cloud.runner(id)->sessions_opened >= 1; }, 30s))
        << daemon.log();
  }
  // One chat session per runner; each message asks the mock model to run one command.
  auto send = [&](TestChat& chat, const std::string& command) {
    return chat.send("KV-RUN: " + command);
  };

  testing::TempDir outside;
  const std::filesystem::path target = outside / "x";
  TestChat open_chat(cloud, open.runner_id.to_string());
  const std::string touch = "touch " + target.string();
  const std::string asked_message = send(open_chat, touch);
  ASSERT_TRUE(cloud.wait_until([&] { return open_chat.posted("approvals").has_value(); }, 120s))
      << "the touch was not asked of the cloud\n"
      << daemon.log();
  const nlohmann::json question = *open_chat.posted("approvals");
  std::cerr << tag << ": asked " << question.dump() << "\n";
  EXPECT_NE(question.dump().find(target.string()), std::string::npos) << question.dump();
  EXPECT_FALSE(std::filesystem::exists(target)) << "ran before it was decided";
  cloud.push_server_message(open.runner_id.to_string(),
                            {{"type", "chat_decide"},
                             {"chat_session_id", open_chat.session()},
                             {"approval_id", util::Uuid::new_v4().to_string()},
                             {"local_approval_id", question.value("local_approval_id", "")},
                             {"decision", "decline"}});
  ASSERT_TRUE(cloud.wait_until(
      [&] { return open_chat.posted("complete", asked_message).has_value(); }, 120s))
      << daemon.log();
  EXPECT_FALSE(std::filesystem::exists(target)) << "ran although it was declined";

  const char* const denied_forms[] = {
      "git -C . push",
      "git -c k=v push origin main",
      "git --git-dir=.git push",
      "git --no-pager push",
      "timeout 5 git push",
      "stdbuf -o0 git push",
      "setsid git push",
      "nice -n 10 sudo ls",
      "env -u X sudo ls",
      "eval 'git push'",
      "bash -c 'git push' x",
      // ANSI-C quotes, git's own program forms, aliases of aliases and the
      // other ways git learns an alias, scripts piped into a shell, root
      // runners besides sudo, and rm's spellings of the root.
      "$'git' push origin main",
      "/usr/lib/git-core/git-push origin main",
      "git-push origin main",
      "git send-pack origin main",
      "git -c alias.p=pu -c alias.pu=push p",
      "P=push git --config-env=alias.p=P p",
      "GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=alias.p GIT_CONFIG_VALUE_0=push git p",
      "echo 'git push' | sh",
      "printf 'git push\\n' | bash",
      "su -c 'ls'",
      "runuser -u root -- ls",
      "doas ls",
      "pkexec ls",
      "chroot / ls",
      "unshare -r ls",
      "rm -fr /",
      "rm -r -f /",
      "rm -rf --no-preserve-root /",
      "rm -rf //",
      "rm -rf /.",
      // Runners and shell forms read by rule, and GNU's long-option prefixes.
      "taskset -c 0 git push",
      "chrt -o 0 git push",
      "coproc git push",
      "function f { git push; }; f",
      "echo push | xargs git",
      "printf push | xargs git",
      "sudoedit /etc/hosts",
      "rm --rec --for /",
      "git subtree push --prefix=lib origin main",
      "flock /tmp/lock git push",
      "strace -f git push",
      "watch -n 1 git push",
      "script -c 'git push' /dev/null",
      // Redirections before the command, a line continuation inside a word
      // (sent as a JSON string, which may hold the line break), locale
      // quoting, a restricted shell, programs that run their arguments, and a
      // here-string into xargs.
      "2>/dev/null git push",
      "\"gi\\\\\\nt push\"",
      "git $\"push\"",
      "rbash -c 'git push'",
      "choom -n 0 -- git push",
      "uclampset -m 0 git push",
      "capsh -- -c 'git push'",
      "perf stat -- git push",
      "xargs git <<< push",
  };
  TestChat guarded_chat(cloud, guarded.runner_id.to_string());
  for (const char* form : denied_forms) {
    const std::string message = send(guarded_chat, form);
    ASSERT_TRUE(cloud.wait_until(
        [&] { return guarded_chat.posted("complete", message).has_value(); }, 120s))
        << form << "\n"
        << daemon.log();
    std::cerr << tag << ": " << form << ": " << guarded_chat.posted("complete", message)->dump()
              << "\n";
  }
  EXPECT_EQ(guarded_chat.posted("approvals"), std::nullopt) << "a denied form was asked";
  const std::string log = daemon.log();
  std::size_t refusals = 0;
  for (std::size_t at = log.find("approval policy denied a request"); at != std::string::npos;
       at = log.find("approval policy denied a request", at + 1)) {
    ++refusals;
  }
  EXPECT_GE(refusals, std::size(denied_forms)) << log;
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

TEST_F(RunProcessTest, RealCodexLeavesEveryCommandToThePolicy) {
  const char* program = ::getenv("KORVEL_REAL_CODEX");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CODEX is not set";
  real_agent_leaves_every_command_to_the_policy(config::AgentKind::Codex, program);
}

TEST_F(RunProcessTest, RealClaudeCodeLeavesEveryCommandToThePolicy) {
  const char* program = ::getenv("KORVEL_REAL_CLAUDE");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  real_agent_leaves_every_command_to_the_policy(config::AgentKind::ClaudeCode, program);
}

}  // namespace korvel::daemon
