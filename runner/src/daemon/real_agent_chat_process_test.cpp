// Opt-in (scripts/test-real-agents): chats with the real agent programs
// behind `korvel __run`, against the mock model, over restarts, kills and
// cancels of the daemon.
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

#include "config/paths.h"
#include "daemon/run_process_test_util.h"
#include "testing/support/git_fixture.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

// Opt-in (scripts/test-real-agents codex_daemon): the real Codex app server
// behind the whole daemon, against the mock model. A chat's first turn gives
// Codex a word; the daemon is stopped and started again between the turns, and
// the second turn, whose message carries the thread id the cloud was told or
// none, is answered from the same thread and knows the word. KORVEL_REAL_CODEX names
// the program; CODEX_HOME (with the mock model's settings) passes through.
TEST_F(RunProcessTest, RealCodexChatKeepsItsConversationOverADaemonRestart) {
  auto runner =
      real_agent_runner(*cloud_, dirs_, "KORVEL_REAL_CODEX", config::AgentKind::Codex, "codex");
  if (!runner) GTEST_SKIP() << "KORVEL_REAL_CODEX is not set";
  const config::RunnerConfig& a = *runner;
  const std::string id = a.runner_id.to_string();
  std::vector<std::string> env;
  if (const char* wire = ::getenv("KORVEL_CODEX_WIRE_LOG")) {
    env.push_back(std::string("KORVEL_CODEX_WIRE_LOG=") + wire);
  }

  // The second turn's message names the thread the cloud was told, or none:
  // the daemon then resumes the thread its runner's folder kept.
  for (const bool cloud_sends_thread : {true, false}) {
    SCOPED_TRACE(cloud_sends_thread ? "the cloud sends the thread id" : "the cloud sends none");
    TestChat chat(*cloud_, id);
    std::string thread;
    std::size_t opened = cloud_->runner(id)->sessions_opened;
    {
      DaemonProcess daemon(dirs_, {"__run"}, env, "first");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
          << daemon.log();
      opened = cloud_->runner(id)->sessions_opened;
      auto first = chat.turn(daemon, "remember the word KV-PELICAN");
      ASSERT_TRUE(first);
      std::cerr << "first completion: " << first->dump() << "\n";
      EXPECT_EQ(first->value("status", ""), "completed") << first->dump();
      EXPECT_TRUE(first->contains("assistant_message") && (*first)["assistant_message"].is_string())
          << first->dump();
      thread = first->value("turn_id", "");
      ASSERT_FALSE(thread.empty()) << first->dump();
      daemon.signal(SIGTERM);
      ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
    }
    DaemonProcess daemon(dirs_, {"__run"}, env, "second");
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
        << daemon.log();
    auto second = chat.turn(daemon, "KV-RECALL",
                            cloud_sends_thread ? std::optional<std::string>(thread) : std::nullopt);
    ASSERT_TRUE(second);
    std::cerr << "second completion: " << second->dump() << "\n";
    EXPECT_EQ(second->value("turn_id", ""), thread) << "a new thread was started";
    const nlohmann::json reply = second->value("assistant_message", nlohmann::json());
    EXPECT_TRUE(reply.is_string() &&
                reply.get<std::string>().find("KV-PELICAN") != std::string::npos)
        << second->dump() << "\n"
        << daemon.log();
    for (const auto& p : cloud_->runner_posts()) {
      EXPECT_EQ(p.body.dump().find("threadResumeFailed"), std::string::npos) << p.body.dump();
    }
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
    // The real program starts helpers in sessions of their own (Codex's shell
    // snapshot), which the stop of its process group misses; they go too.
    EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
  }
}

// Opt-in (scripts/test-real-agents codex_daemon, claude_code_daemon): a chat
// message a SIGKILLed daemon admitted, with the real Codex or Claude Code:
// killed mid-turn (the mock model stalls), its loss is reported once and the
// agent is not asked again; killed before its admission reached the disk
// (through a preloaded library), the message handed out again is answered
// once. Either way the chat's next message is answered. KORVEL_REAL_CODEX and
// KORVEL_REAL_CLAUDE name the programs; each that is set is tried.
TEST_F(RunProcessTest, RealAgentChatMessageAKilledDaemonAdmittedIsAnsweredOnceOrReportedLost) {
  struct Agent {
    const char* variable;
    config::AgentKind kind;
  };
  const Agent agents[] = {{"KORVEL_REAL_CODEX", config::AgentKind::Codex},
                          {"KORVEL_REAL_CLAUDE", config::AgentKind::ClaudeCode}};
  std::size_t tried = 0;
  for (const Agent& agent : agents) {
    for (const bool mid_turn : {true, false}) {
      SCOPED_TRACE(fmt::format("{}, {}", agent.variable,
                               mid_turn ? "killed mid-turn" : "killed before the admission"));
      DaemonDirs dirs;
      auto runner = real_agent_runner(*cloud_, dirs, agent.variable, agent.kind, "real");
      if (!runner) break;
      ++tried;
      const std::string id = runner->runner_id.to_string();
      TestChat chat(*cloud_, id);
      std::string message;
      std::size_t opened = 0;
      {
        std::vector<std::string> env;
        if (!mid_turn) {
          env = kill_at_record_write("chat_messages.json:1:before");
        }
        DaemonProcess first(dirs, {"__run"}, env, "first");
        ASSERT_TRUE(
            cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
            << first.log();
        opened = cloud_->runner(id)->sessions_opened;
        message = chat.send(mid_turn ? "KV-SLOW" : "say hello");
        if (mid_turn) {
          ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("started", message) > 0; }, 120s))
              << first.log();
          first.signal(SIGKILL);
        }
        ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled))
            << first.log();
      }
      DaemonProcess second(dirs, {"__run"}, {}, "second");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
          << second.log();
      if (mid_turn) {
        ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("failed") > 0; }, 60s))
            << second.log();
      } else {
        ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("complete", message) > 0; }, 120s))
            << second.log();
      }
      const std::string next = chat.send("say hello again");
      ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("complete", next) > 0; }, 120s))
          << second.log();
      EXPECT_EQ(chat.posted("complete", next)->value("status", ""), "completed")
          << chat.posted("complete", next)->dump();
      EXPECT_EQ(chat.posts("complete", message), mid_turn ? 0u : 1u) << second.log();
      EXPECT_EQ(chat.posts("failed"), mid_turn ? 1u : 0u) << second.log();
      EXPECT_EQ(chat.posts("started", message), 1u) << "the message's turn ran again\n" << second.log();
      second.signal(SIGTERM);
      ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
      EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
    }
  }
  if (tried == 0) GTEST_SKIP() << "neither KORVEL_REAL_CODEX nor KORVEL_REAL_CLAUDE is set";
}

// Opt-in (scripts/test-real-agents open_claw_daemon): the real acpx behind
// the whole daemon, with the mock ACP agent as OpenClaw. A chat's three
// turns, the second sent as soon as the first has completed and the third
// after a pause, are answered from one acpx session ("turn 2", "turn 3" of
// the mock agent's count), and once the chat is closed nothing of that
// session runs below the daemon. KORVEL_REAL_ACPX names the program; HOME
// and PATH (where the mock agent is `openclaw`) pass through.
TEST_F(RunProcessTest, RealOpenClawChatKeepsOneAcpxSessionAndLeavesNothingOnceClosed) {
  auto a = real_acpx_runner(*cloud_, dirs_);
  if (!a) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  const std::string id = a->runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"}, {}, "acpx");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened >= 1; }, 30s))
      << daemon.log();
  TestChat chat(*cloud_, id);
  for (int n = 1; n <= 3; ++n) {
    SCOPED_TRACE(n);
    if (n == 3) std::this_thread::sleep_for(8s);  // the pause the bridge once did not outlive
    const auto ended = chat.turn(daemon, "say hello");
    ASSERT_TRUE(ended);
    const nlohmann::json done = *ended;
    std::cerr << "turn " << n << ": " << done.dump() << "\n";
    EXPECT_EQ(done.value("status", ""), "completed") << done.dump();
    EXPECT_NE(done.value("assistant_message", "").find("(turn " + std::to_string(n) + ")"),
              std::string::npos)
        << done.dump();
  }
  chat.close();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("closed").has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(descendants_running(daemon.pid(), 15s), "") << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// Opt-in (scripts/test-real-agents open_claw_daemon): an OpenClaw chat over
// a daemon stopped and started again between its turns keeps its acpx
// session, whose agent keeps its sessions across its own restarts: the third
// turn after the restart still knows the first. The stop leaves nothing of
// the session running.
TEST_F(RunProcessTest, RealOpenClawChatRemembersItsFirstTurnOverADaemonRestart) {
  auto a = real_acpx_runner(*cloud_, dirs_);
  if (!a) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  const std::string id = a->runner_id.to_string();
  TestChat chat(*cloud_, id);
  auto turn = [&](DaemonProcess& daemon, const std::string& content) -> std::string {
    const auto done = chat.turn(daemon, content);
    return done ? done->value("assistant_message", "") : "";
  };
  std::size_t opened = 0;
  {
    DaemonProcess daemon(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    EXPECT_NE(turn(daemon, "remember KV-PELICAN").find("(turn 1)"), std::string::npos);
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
    EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
  }
  DaemonProcess daemon(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  EXPECT_NE(turn(daemon, "say hello").find("(turn 2)"), std::string::npos) << daemon.log();
  const std::string recall = turn(daemon, "KV-RECALL");
  EXPECT_NE(recall.find("first: remember KV-PELICAN (turn 3)"), std::string::npos) << recall << "\n"
                                                                                   << daemon.log();
  chat.close();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("closed").has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(descendants_running(daemon.pid(), 15s), "") << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// Opt-in (scripts/test-real-agents open_claw_daemon): a daemon killed
// (SIGKILL) mid-turn of an OpenClaw chat leaves acpx's queue owner and agent
// running the turn. The next daemon ends them before it reports the lost turn,
// and nothing of that turn runs once the cloud has the report; the chat's
// conversation stays, and the next message knows the chat's first turn.
TEST_F(RunProcessTest, RealOpenClawTurnLostToAKilledDaemonLeavesNothingRunning) {
  auto a = real_acpx_runner(*cloud_, dirs_);
  if (!a) GTEST_SKIP() << "KORVEL_REAL_ACPX is not set";
  const std::string id = a->runner_id.to_string();
  TestChat chat(*cloud_, id);
  const std::string& session = chat.session();
  auto posted = [&](const std::string& action) { return chat.posted(action); };
  const std::filesystem::path record =
      config::runner_data_dir(dirs_.paths, a->runner_id) / "chat_turns.json";
  std::string lineage;
  std::size_t opened = 0;
  {
    DaemonProcess first(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << first.log();
    opened = cloud_->runner(id)->sessions_opened;
    ASSERT_TRUE(chat.turn(first, "remember KV-PELICAN"));
    chat.send("KV-SLOW");
    ASSERT_TRUE(cloud_->wait_until([&] { return posted("started").has_value(); }, 120s))
        << first.log();
    ASSERT_TRUE(eventually_within(
        [&] {
          auto kept = nlohmann::json::parse(testing::read_file(record), nullptr, false);
          if (!kept.is_object() || !kept.contains(session)) return false;
          lineage = kept[session].value("lineage", "");
          return !lineage.empty();
        },
        30s))
        << testing::read_file(record);
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(128 + SIGKILL));
  }
  // What the killed daemon leaves: acpx's queue owner and the agent, on the prompt.
  EXPECT_NE(lineage_running(lineage, 0ms), "") << "nothing of the turn outlived its daemon";
  DaemonProcess second(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << second.log();
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("failed").has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(posted("failed")->value("code", ""), "daemon_restart");
  EXPECT_EQ(lineage_running(lineage, 0ms), "") << second.log();
  const std::string recall = chat.send("KV-RECALL");
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", recall).has_value(); }, 120s))
      << second.log();
  const std::string reply = chat.posted("complete", recall)->value("assistant_message", "");
  std::cerr << "after the restart: " << reply << "\n";
  EXPECT_NE(reply.find("first: remember KV-PELICAN"), std::string::npos) << reply << "\n"
                                                                         << second.log();
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents codex_daemon): the real Codex keeps a
// command the cloud accepted running in a background terminal after its turn
// is interrupted (seen with 0.177.3); the daemon reports the cancel only once that command has
// been ended, and the app server serves the chat's next turn.
TEST_F(RunProcessTest, RealCodexCancelledChatTurnLeavesNothingOfItsAcceptedCommand) {
  auto runner =
      real_agent_runner(*cloud_, dirs_, "KORVEL_REAL_CODEX", config::AgentKind::Codex, "codex");
  if (!runner) GTEST_SKIP() << "KORVEL_REAL_CODEX is not set";
  const config::RunnerConfig& a = *runner;
  std::vector<std::string> env;
  if (const char* wire = ::getenv("KORVEL_CODEX_WIRE_LOG")) {
    env.push_back(std::string("KORVEL_CODEX_WIRE_LOG=") + wire);
  }
  // Cancelled at once, Codex ends the command itself; a few seconds in, it
  // has handed the command to a background terminal, which its interrupt
  // leaves running (what the daemon must end).
  cancelled_turn_leaves_nothing_of_its_command(
      a, [](const std::string& command) { return "KV-RUN: " + command; }, std::chrono::seconds(3),
      env);
}

// Opt-in (scripts/test-real-agents claude_code_daemon): the real Claude Code
// behind the whole daemon, against the mock model. A turn gives it a word, the
// next turn is cancelled mid-way (which ends Claude Code's process), and the
// turn after it, whose message names no session, resumes the conversation
// and knows the word. KORVEL_REAL_CLAUDE names the program; HOME,
// CLAUDE_CONFIG_DIR and ANTHROPIC_BASE_URL (the mock model) pass through.
TEST_F(RunProcessTest, RealClaudeCodeChatKeepsItsConversationAfterACancel) {
  const std::optional<config::RunnerConfig> runner = real_claude_code_runner(*cloud_, dirs_);
  if (!runner) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  const config::RunnerConfig& a = *runner;
  const std::string id = a.runner_id.to_string();
  TestChat chat(*cloud_, id);
  auto post = [&](const std::string& action, const std::string& message) {
    return chat.posted(action, message);
  };
  auto send = [&](const std::string& content) { return chat.send(content); };
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  const std::string first = send("remember the word KV-PELICAN");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", first).has_value(); }, 120s))
      << daemon.log();
  std::cerr << "first completion: " << post("complete", first)->dump() << "\n";
  const std::string slow = send("KV-SLOW");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("started", slow).has_value(); }, 120s))
      << daemon.log();
  chat.cancel();
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", slow).has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(post("complete", slow)->value("status", ""), "cancelled")
      << post("complete", slow)->dump();
  const std::string recall = send("KV-RECALL");
  ASSERT_TRUE(cloud_->wait_until([&] { return post("complete", recall).has_value(); }, 120s))
      << daemon.log();
  const nlohmann::json done = *post("complete", recall);
  std::cerr << "recall completion: " << done.dump() << "\n";
  // The cancel ended Claude Code's process: the recall's turn spawned a new
  // one, given the conversation to resume.
  std::vector<bool> spawns;  // resume_id_present of each bridge spawn
  for (const auto& p : cloud_->runner_posts()) {
    if (p.action != "events" || p.body.value("kind", "") != "chat_timing") continue;
    const nlohmann::json payload = p.body.value("payload", nlohmann::json::object());
    if (payload.value("stage", "") != "bridge_spawned") continue;
    spawns.push_back(payload.value("resume_id_present", false));
  }
  EXPECT_EQ(spawns, (std::vector<bool>{false, true}));
  const nlohmann::json reply = done.value("assistant_message", nlohmann::json());
  EXPECT_TRUE(reply.is_string() && reply.get<std::string>().find("KV-PELICAN") != std::string::npos)
      << done.dump() << "\n"
      << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  // The real program starts helpers in sessions of their own (Codex's shell
  // snapshot), which the stop of its process group misses; they go too.
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents claude_code_daemon): the same with the
// real Claude Code, whose interrupt ends its process: nothing of the command
// it ran outlives the cancel either, and the next turn is answered.
TEST_F(RunProcessTest, RealClaudeCodeCancelledChatTurnLeavesNothingOfItsAcceptedCommand) {
  const std::optional<config::RunnerConfig> runner = real_claude_code_runner(*cloud_, dirs_);
  if (!runner) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  const config::RunnerConfig& a = *runner;
  cancelled_turn_leaves_nothing_of_its_command(
      a, [](const std::string& command) { return "KV-RUN: " + command; }, std::chrono::seconds(3));
}

// Opt-in (scripts/test-real-agents claude_code_daemon): a chat's kept Claude
// Code conversation is deleted from Claude Code's own store while the daemon
// is stopped. After the restart the chat's next message, which names no
// session, is answered in a new conversation (one WARN), and the new one is
// what the runner's folder keeps.
TEST_F(RunProcessTest, RealClaudeCodeChatWhoseKeptConversationIsGoneStartsANewOne) {
  const char* program = ::getenv("KORVEL_REAL_CLAUDE");
  const char* config_dir = ::getenv("CLAUDE_CONFIG_DIR");
  if (!program || !*program) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  if (!config_dir || !*config_dir) GTEST_SKIP() << "CLAUDE_CONFIG_DIR is not set";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "claude");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::ClaudeCode;
  a.claude_code.binary = program;
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::filesystem::path kept =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_agent_sessions.json";
  TestChat chat(*cloud_, id);
  auto turn = [&](DaemonProcess& daemon, const std::string& content) -> std::string {
    const auto done = chat.turn(daemon, content);
    return done ? done->value("turn_id", "") : "";
  };
  std::size_t opened = 0;
  std::string first;
  {
    DaemonProcess daemon(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    first = turn(daemon, "remember the word KV-PELICAN");
    ASSERT_FALSE(first.empty());
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  }
  ASSERT_NE(testing::read_file(kept).find(first), std::string::npos);
  // Claude Code keeps a conversation as <id>.jsonl under its projects folder.
  std::size_t removed = 0;
  for (const auto& e : std::filesystem::recursive_directory_iterator(config_dir)) {
    if (e.path().filename() == first + ".jsonl") removed += std::filesystem::remove(e.path());
  }
  ASSERT_EQ(removed, 1u) << "no conversation file " << first << ".jsonl under " << config_dir;
  DaemonProcess daemon(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  const std::string second = turn(daemon, "say hello");
  ASSERT_FALSE(second.empty());
  EXPECT_NE(second, first);
  const std::string log = daemon.log();
  std::size_t warned = 0;
  for (std::size_t at = 0;
       (at = log.find("no longer has the chat's conversation", at)) != std::string::npos; ++at) {
    ++warned;
  }
  EXPECT_EQ(warned, 1u) << log;
  EXPECT_NE(testing::read_file(kept).find(second), std::string::npos);
  EXPECT_EQ(testing::read_file(kept).find(first), std::string::npos);
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// Opt-in (scripts/test-real-agents claude_code_daemon): a Claude Code reply
// of 20 MiB from the mock model, whose assistant and result lines are past
// the reader's cap, ends its turn, and the chat's next message is answered.
// How long the ending took is printed, not judged.
TEST_F(RunProcessTest, RealClaudeCodeReplyOverTheLineCapEndsItsTurn) {
  const std::optional<config::RunnerConfig> runner = real_claude_code_runner(*cloud_, dirs_);
  if (!runner) GTEST_SKIP() << "KORVEL_REAL_CLAUDE is not set";
  const config::RunnerConfig& a = *runner;
  const std::string id = a.runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"});
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 30s))
      << daemon.log();
  TestChat chat(*cloud_, id);
  const auto sent = std::chrono::steady_clock::now();
  const std::string huge = chat.send("KV-HUGE");
  ASSERT_TRUE(cloud_->wait_until(
      [&] { return chat.posted("complete", huge) || chat.posted("failed").has_value(); }, 120s))
      << daemon.log();
  const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - sent);
  const nlohmann::json ending = chat.posted("failed").value_or(
      chat.posted("complete", huge).value_or(nlohmann::json::object()));
  std::cerr << "the 20 MiB reply's turn ended after " << took.count()
            << " ms: " << ending.dump().substr(0, 400) << "\n";
  EXPECT_EQ(ending.value("code", ""), "agent_stdout_closed") << ending.dump().substr(0, 400);
  // The failure says the reply line was over the bound, not that the agent
  // closed its output.
  EXPECT_NE(ending.dump().find("over the bound; the turn was ended"), std::string::npos)
      << ending.dump().substr(0, 400);
  EXPECT_NE(daemon.log().find("agent output line over 16 MiB"), std::string::npos);
  const std::string next = chat.send("say hello");
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", next).has_value(); }, 120s))
      << daemon.log();
  EXPECT_EQ(chat.posted("complete", next)->value("status", ""), "completed");
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

}  // namespace
}  // namespace korvel::daemon
