// Chats behind `korvel __run` as a real process with a fake agent: turns lost
// to a kill, a removal, a cloud that refuses events, a kept conversation.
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

#include "config/config_file.h"
#include "config/paths.h"
#include "daemon/run_process_test_util.h"
#include "daemon/runner_removal.h"
#include "testing/fake_agents/fake_acp_harness.h"
#include "testing/support/git_fixture.h"

namespace korvel::daemon {
namespace {

using namespace std::chrono_literals;
using test::DaemonDirs;

// Where `content` of `file` lies: a ref of `repo` whose tree holds it, or a
// folder in `quarantine` holding it. Empty when neither does.
std::string where_work_is_kept(const std::filesystem::path& repo,
                               const std::filesystem::path& quarantine, const std::string& file,
                               const std::string& content) {
  auto refs = testing::git_sync(repo, {"for-each-ref", "--format=%(refname)"});
  if (refs.ok()) {
    std::istringstream lines(*refs);
    for (std::string ref; std::getline(lines, ref);) {
      auto shown = testing::git_sync(repo, {"show", ref + ":" + file});
      if (shown.ok() && *shown == content) return "ref " + ref;
    }
  }
  std::error_code ec;
  if (!std::filesystem::exists(quarantine, ec)) return "";
  for (const auto& entry : std::filesystem::directory_iterator(quarantine, ec)) {
    std::ifstream in(entry.path() / file);
    const std::string text(std::istreambuf_iterator<char>(in), {});
    if (text == content) return "quarantine " + entry.path().string();
  }
  return "";
}

// A pooled runner's cloud chat killed in the middle of a turn, whose agent had
// written a file that nobody committed, and then removed with its runner:
// killed as the agent (the session saves the work as it ends), or as the
// daemon (kill -9) followed by a removal through the command line with no
// daemon running, or by the cloud once the daemon is back; and a turn still
// running when the command line removes the runner from under the daemon. The
// work must outlive the runner's folder, in a ref of the work directory's
// clone or in the quarantine folder beside the runner's folder.
TEST_F(RunProcessTest, AChatKilledMidTurnAndRemovedWithItsRunnerKeepsItsWork) {
  enum class Kill { Agent, Daemon, Nothing };
  enum class Removal { Cloud, CommandLine };
  struct Case {
    const char* what;
    Kill kill;
    Removal removal;
  };
  const Case cases[] = {
      {"the agent killed, the cloud removes the runner", Kill::Agent, Removal::Cloud},
      {"the daemon killed, `runner remove --local-only` without a daemon", Kill::Daemon,
       Removal::CommandLine},
      {"the daemon killed and started again, the cloud removes the runner", Kill::Daemon,
       Removal::Cloud},
      {"the turn running, `runner remove --local-only` beside the daemon", Kill::Nothing,
       Removal::CommandLine},
  };
  const std::string file = "chat-notes.txt";
  const std::string content = "unsaved chat work";
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string tag = std::to_string(++n);
    const std::filesystem::path agent_dir = dirs_.tmp / ("agent-" + tag);
    const std::filesystem::path codex =
        fake_codex_in(agent_dir, R"(expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"},"model":"gpt-x"}}
emit {"jsonrpc":"2.0","method":"turn/started","params":{"turn":{"id":"t1"}}}
write_file )" + file + " " + content +
                                     R"(
mark wrote
hang
)");
    const std::filesystem::path repo = dirs_.tmp / ("repo-" + tag);
    ASSERT_TRUE(testing::make_repo(repo).ok());
    auto a = test::enrolled_runner(*cloud_, dirs_.paths, "chat-" + tag);
    a.codex.binary = codex.string();
    a.workdir = "w" + tag;
    config::Config config = test::config_for(cloud_->base_url(), {a});
    config::WorkdirConfig workdir;
    workdir.name = "w" + tag;
    workdir.path = repo;
    workdir.pool_size = 1;
    config.workdir.push_back(workdir);
    test::save(dirs_.paths, config);
    const std::string id = a.runner_id.to_string();
    const std::filesystem::path runner_dir = config::runner_data_dir(dirs_.paths, a.runner_id);
    const std::filesystem::path quarantine = removed_chat_quarantine_dir(runner_dir);

    auto daemon = std::make_unique<DaemonProcess>(dirs_, std::vector<std::string>{"__run"},
                                                  std::vector<std::string>{}, "daemon-" + tag);
    const std::size_t opened = cloud_->runner(id)->sessions_opened;
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 20s))
        << daemon->log();
    TestChat(*cloud_, id).send("write the notes");
    pid_t agent = 0;
    ASSERT_TRUE(cloud_->wait_until(
        [&] {
          std::ifstream record(agent_dir / "record");
          bool wrote = false;
          for (std::string line; std::getline(record, line);) {
            auto j = nlohmann::json::parse(line, nullptr, false);
            if (!j.is_object()) continue;
            if (j.contains("pid")) agent = j.value("pid", 0);
            if (j.value("marker", "") == "wrote") wrote = true;
          }
          return wrote;
        },
        30s))
        << daemon->log();
    ASSERT_GT(agent, 0);
    auto agent_gone = [agent] {
      return ::waitpid(agent, nullptr, WNOHANG) == agent || ::kill(agent, 0) != 0;
    };

    if (c.kill == Kill::Agent) {
      ::kill(agent, SIGKILL);
    } else if (c.kill == Kill::Daemon) {
      daemon->signal(SIGKILL);
      ASSERT_TRUE(daemon->wait(10s));
    }
    if (c.kill != Kill::Nothing) {
      ASSERT_TRUE(cloud_->wait_until(agent_gone, 10s)) << "the agent outlived the kill";
    }

    if (c.removal == Removal::CommandLine) {
      DaemonProcess remove(dirs_, {"runner", "remove", a.name, "--local-only", "--yes"}, {},
                           "remove-" + tag);
      ASSERT_EQ(remove.wait(60s), std::optional<int>(0)) << remove.log();
    } else {
      if (c.kill == Kill::Daemon) {
        const std::size_t before = cloud_->runner(id)->sessions_opened;
        daemon = std::make_unique<DaemonProcess>(dirs_, std::vector<std::string>{"__run"},
                                                 std::vector<std::string>{}, "again-" + tag);
        ASSERT_TRUE(
            cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > before; }, 20s))
            << daemon->log();
      }
      cloud_->push_server_message(id, {{"type", "remove_runner"}, {"runner_id", id}});
      ASSERT_TRUE(cloud_->wait_until(
          [&] {
            Result<config::Config> saved = config::load_config(dirs_.paths);
            return saved.ok() && saved->runner.empty();
          },
          60s))
          << daemon->log();
    }
    EXPECT_FALSE(std::filesystem::exists(runner_dir));
    EXPECT_TRUE(cloud_->wait_until(agent_gone, 10s)) << "the agent outlived its runner";
    const std::string kept = where_work_is_kept(repo, quarantine, file, content);
    EXPECT_FALSE(kept.empty()) << (daemon->wait(0ms) ? "" : daemon->log());
    std::cerr << c.what << ": the work is kept in " << kept << "\n";
    if (!daemon->wait(0ms)) {
      daemon->signal(SIGTERM);
      ASSERT_TRUE(daemon->wait(15s)) << daemon->log();
    }
    EXPECT_EQ(children_left_running(), "");
  }
}

// A cloud that answers every chat event 503 holds up none of a turn's own
// messages: they are posted beside the events, which are given up after a
// few seconds each, with one warning for the turn.
TEST_F(RunProcessTest, AChatTurnsOwnMessagesDoNotWaitForChatEventsTheCloudRefuses) {
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = fake_codex_in(dirs_.tmp / "agent", "serve\n").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  cloud_->set_fault(testing::Endpoint::ChatSessionAction,
                    testing::Fault::server_error(503).for_action("events"));

  DaemonProcess daemon(dirs_, {"__run"});
  const std::string id = a.runner_id.to_string();
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened == 1; }, 20s))
      << daemon.log();
  TestChat chat(*cloud_, id);
  const std::string message = chat.send("say hello");
  auto posted = [&](const std::string& action) { return chat.posted(action, message); };
  // Each refused event alone would hold a single lane for a minute and a half.
  ASSERT_TRUE(cloud_->wait_until([&] { return posted("complete").has_value(); }, 30s))
      << daemon.log();
  EXPECT_TRUE(posted("started").has_value());
  EXPECT_EQ(posted("complete")->value("assistant_message", ""), "hello");
  std::size_t refused = 0;
  for (const auto& r : cloud_->requests()) refused += r.faulted;
  EXPECT_GT(refused, 0u) << "no chat event reached the cloud";
  const std::string_view warning = "chat events dropped; the cloud does not take them";
  // The turn's events are given up a few seconds after the first refusal.
  EXPECT_TRUE(
      eventually_within([&] { return daemon.log().find(warning) != std::string::npos; }, 30s))
      << daemon.log();

  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
  const std::string log = daemon.log();
  std::size_t warnings = 0;
  for (std::size_t at = 0; (at = log.find(warning, at)) != std::string::npos; ++at) ++warnings;
  EXPECT_EQ(warnings, 1u) << log;
}

// A chat turn whose daemon is killed mid-turn is closed with the cloud by the
// next daemon ("daemon_restart"), through a cloud that fails the report at
// first; a turn that ended before the kill is left alone.
TEST_F(RunProcessTest, AChatTurnLostToAKilledDaemonIsClosedAfterTheRestart) {
  const struct {
    const char* name;
    const char* prompt;  // "slow" runs until interrupted; others complete
    bool lost;
  } cases[] = {{"killed mid-turn", "slow", true}, {"killed after the turn", "say hello", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    a.codex.binary = fake_codex_in(dirs.tmp / "agent", "serve\n").string();
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
    const std::string id = a.runner_id.to_string();
    TestChat chat(*cloud_, id);
    auto posted = [&](const std::string& action) { return chat.posted(action); };
    const std::filesystem::path record =
        config::runner_data_dir(dirs.paths, a.runner_id) / "chat_turns.json";
    const std::size_t opened = cloud_->runner(id)->sessions_opened;
    {
      DaemonProcess first(dirs, {"__run"}, {}, "first");
      ASSERT_TRUE(
          cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 20s))
          << first.log();
      chat.send(c.prompt);
      const std::string step = c.lost ? "started" : "complete";
      ASSERT_TRUE(cloud_->wait_until([&] { return posted(step).has_value(); }, 30s)) << first.log();
      // Acknowledged: the next session open does not hand the message out again.
      ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s))
          << first.log();
      // On record until the cloud has the turn's ending.
      if (c.lost) {
        EXPECT_TRUE(std::filesystem::exists(record));
      } else {
        EXPECT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 10s));
      }
      first.signal(SIGKILL);
      ASSERT_EQ(first.wait(kStopWait), std::optional<int>(128 + SIGKILL));
    }
    EXPECT_FALSE(posted("failed").has_value());
    if (!c.lost) continue;
    // The first report is taken but its reply lost; the next try meets a
    // proxy's page, which ends that delivery; then two pages of an outage:
    // the cloud has the report once all the same.
    cloud_->inject_fault(testing::Endpoint::ChatSessionAction,
                         testing::Fault::drop().handled_first().for_action("failed"), 1);
    cloud_->inject_fault(testing::Endpoint::ChatSessionAction,
                         testing::Fault::respond(404, "<html>Not Found</html>").for_action("failed"),
                         1);
    cloud_->inject_fault(testing::Endpoint::ChatSessionAction,
                         testing::Fault::server_error(503).for_action("failed"), 2);
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    auto taken = [&] {
      std::size_t reports = 0, replays = 0;
      for (const auto& p : cloud_->runner_posts()) {
        if (p.action != "failed" || p.chat_session_id != chat.session()) continue;
        ++(p.replay ? replays : reports);
      }
      return std::pair(reports, replays);
    };
    ASSERT_TRUE(cloud_->wait_until([&] { return taken().second > 0; }, 60s)) << second.log();
    EXPECT_EQ(taken().first, 1u) << "the lost turn was reported more than once\n" << second.log();
    EXPECT_EQ(posted("failed")->value("code", ""), "daemon_restart") << second.log();
    EXPECT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 10s))
        << "the closed turn is still on record";
    second.signal(SIGTERM);
    ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
    cloud_->clear_faults();
    reap_ended_children();
  }
}

// A chat whose daemon is restarted between its turns resumes its agent's
// conversation from what the runner's folder kept, when the cloud's message
// names none; an id the cloud sends wins; a closed chat's record goes.
TEST_F(RunProcessTest, AChatResumesItsAgentsConversationAfterARestartWithoutTheCloudsId) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = fake_codex_in(agent_dir, "serve\n").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  TestChat chat(*cloud_, id);
  const std::filesystem::path kept =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_agent_sessions.json";
  // The threads the fake app server was asked to resume, in order.
  auto resumed = [&] {
    std::vector<std::string> out;
    for (const auto& params : fake_codex_requests(agent_dir, "thread/resume")) {
      out.push_back(params.value("threadId", ""));
    }
    return out;
  };
  const struct {
    const char* what;
    std::optional<std::string> cloud_thread;  // the message's local_thread_id
    // What the agents were asked to resume so far (the fake's record grows
    // over its runs).
    std::vector<std::string> resumed;
  } restarts[] = {
      {"first start", std::nullopt, {}},
      {"the cloud sends no id", std::nullopt, {"th-1"}},
      {"the cloud's id wins", "th-cloud", {"th-1", "th-cloud"}},
  };
  std::size_t opened = 0;
  for (const auto& r : restarts) {
    SCOPED_TRACE(r.what);
    DaemonProcess daemon(dirs_, {"__run"}, {}, std::string("daemon-") + std::to_string(opened));
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
        << daemon.log();
    opened = cloud_->runner(id)->sessions_opened;
    auto done = chat.turn(daemon, "say hello", r.cloud_thread, 30s);
    ASSERT_TRUE(done);
    EXPECT_EQ(resumed(), r.resumed) << daemon.log();
    EXPECT_EQ(done->value("turn_id", ""), "th-1") << done->dump();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    daemon.signal(SIGTERM);
    ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
    EXPECT_NE(testing::read_file(kept).find(chat.session()), std::string::npos);
  }
  // Closed: nothing of the chat's agent is kept.
  DaemonProcess daemon(dirs_, {"__run"}, {}, "closing");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << daemon.log();
  ASSERT_TRUE(chat.turn(daemon, "say hello", std::nullopt, 30s));
  chat.close();
  EXPECT_TRUE(eventually_within(
      [&] { return testing::read_file(kept).find(chat.session()) == std::string::npos; }, 30s))
      << daemon.log();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

// The fake ACP agent as acpx for an OpenClaw runner: each prompt says
// "hello", then holds until acpx's `cancel` has run once (the first turn,
// until a daemon ends it) before it ends its turn.
std::unique_ptr<testing::FakeAcpAgent> fake_acpx() {
  auto fake = std::make_unique<testing::FakeAcpAgent>(R"(owner_once 300
out {"jsonrpc":"2.0","method":"session/update","params":{"sessionId":"oc-1","update":{"sessionUpdate":"agent_message_chunk","content":{"type":"text","text":"hello"}}}}
until_cancel 300000
out {"jsonrpc":"2.0","id":2,"result":{"stopReason":"end_turn"}}
)");
  fake->sessions_script(R"(out {"action":"session_ensured","name":"n"})"
                        "\n");
  fake->cancel_script("");
  return fake;
}

// The acpx commands of `fake` that closed a session.
std::vector<std::vector<std::string>> acpx_closes(const testing::FakeAcpAgent& fake) {
  std::vector<std::vector<std::string>> out;
  for (const auto& argv : fake.all_argv()) {
    auto sessions = std::find(argv.begin(), argv.end(), "sessions");
    if (sessions != argv.end() && sessions + 1 != argv.end() && *(sessions + 1) == "close") {
      out.push_back(argv);
    }
  }
  return out;
}

// An OpenClaw chat whose daemon is killed (SIGKILL) mid-turn keeps its acpx
// session: the next daemon ends what the turn left running and reports the
// turn lost, and the chat's next message is answered in the same session.
// Only the chat's close closes it.
TEST_F(RunProcessTest, AnOpenClawChatKeepsItsSessionOverADaemonKilledMidTurn) {
  const auto fake = fake_acpx();
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "claw");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.agent.kind = config::AgentKind::OpenClaw;
  a.openclaw.binary = fake->program().string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::filesystem::path record =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_turns.json";
  TestChat chat(*cloud_, id);
  std::string acpx_session;
  std::size_t opened = 0;
  {
    DaemonProcess first(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << first.log();
    opened = cloud_->runner(id)->sessions_opened;
    chat.send("slow");
    ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("started").has_value(); }, 60s))
        << first.log();
    // The turn's leftovers are on record, and the cloud has the message's
    // acknowledgement: nothing hands the message out again.
    ASSERT_TRUE(eventually_within(
        [&] {
          auto kept = nlohmann::json::parse(testing::read_file(record), nullptr, false);
          if (!kept.is_object() || !kept.contains(chat.session())) return false;
          acpx_session = kept[chat.session()].value("agent_session", "");
          return !kept[chat.session()].value("lineage", "").empty();
        },
        30s))
        << testing::read_file(record) << first.log();
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(128 + SIGKILL));
  }
  DaemonProcess second(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << second.log();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("failed").has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(chat.posted("failed")->value("code", ""), "daemon_restart");
  // Reported: the turn's record goes, and the conversation stays.
  ASSERT_TRUE(eventually_within([&] { return !std::filesystem::exists(record); }, 30s))
      << second.log();
  EXPECT_TRUE(fake->cancel_started()) << "the lost prompt was not cancelled\n" << second.log();
  EXPECT_EQ(acpx_closes(*fake), std::vector<std::vector<std::string>>{}) << second.log();

  // The next message: answered in the chat's session, which stays open. The
  // failure of the lost turn is the chat's first, so the reply is looked up
  // by its message.
  const std::string next = chat.send("say hello");
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", next).has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(chat.posted("complete", next)->value("assistant_message", ""), "hello");
  const std::vector<std::string> prompt = fake->argv();
  auto named = std::find(prompt.begin(), prompt.end(), "-s");
  ASSERT_NE(named, prompt.end()) << ::testing::PrintToString(prompt);
  EXPECT_EQ(*(named + 1), acpx_session);
  EXPECT_EQ(acpx_closes(*fake), std::vector<std::vector<std::string>>{}) << second.log();

  chat.close();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("closed").has_value(); }, 60s))
      << second.log();
  // The session is closed as the chat's agent stops, beside its "closed".
  ASSERT_TRUE(eventually_within([&] { return !acpx_closes(*fake).empty(); }, 30s)) << second.log();
  const auto closes = acpx_closes(*fake);
  ASSERT_EQ(closes.size(), 1u) << second.log();
  EXPECT_EQ(closes[0].back(), acpx_session);
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
  EXPECT_EQ(children_left_running(10s), "") << "still running 10 s after the daemon's stop";
}

// A chat message whose turn a killed (SIGKILL) daemon had begun is handed
// out again by the cloud after the restart, as when the acknowledgement never
// reached it: the next daemon acknowledges it without a second turn (the
// agent is prompted once), reports the turn lost, and answers the chat's next
// message.
TEST_F(RunProcessTest, AChatMessageHandedOutAgainAfterAKilledDaemonRunsNoSecondTurn) {
  const std::filesystem::path agent_dir = dirs_.tmp / "agent";
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = fake_codex_in(agent_dir, "serve\n").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  const std::string id = a.runner_id.to_string();
  const std::filesystem::path record =
      config::runner_data_dir(dirs_.paths, a.runner_id) / "chat_turns.json";
  TestChat chat(*cloud_, id);
  const std::string message = util::Uuid::new_v4().to_string();
  const nlohmann::json slow{{"type", "chat_user_message"},
                            {"chat_session_id", chat.session()},
                            {"message_id", message},
                            {"content", "slow"}};
  auto turns_started = [&] {
    std::size_t n = 0;
    for (const auto& p : cloud_->runner_posts())
      n += p.action == "started" && p.message_id == message;
    return n;
  };
  auto prompted_slow = [&] {
    std::size_t n = 0;
    for (const auto& p : fake_codex_requests(agent_dir, "turn/start")) {
      n += p.dump().find("slow") != std::string::npos;
    }
    return n;
  };
  std::size_t opened = 0;
  std::size_t started_before = 0;  // the first daemon may or may not have said so
  {
    DaemonProcess first(dirs_, {"__run"}, {}, "first");
    ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
        << first.log();
    opened = cloud_->runner(id)->sessions_opened;
    cloud_->push_server_message(id, slow);
    ASSERT_TRUE(eventually_within([&] { return prompted_slow() == 1; }, 30s)) << first.log();
    ASSERT_TRUE(std::filesystem::exists(record));
    first.signal(SIGKILL);
    ASSERT_EQ(first.wait(kStopWait), std::optional<int>(128 + SIGKILL));
    started_before = turns_started();
  }
  DaemonProcess second(dirs_, {"__run"}, {}, "second");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
      << second.log();
  // Whatever the first daemon's acknowledgement did, the cloud offers the
  // message again.
  cloud_->push_server_message(id, slow);
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("failed").has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(chat.posted("failed")->value("code", ""), "daemon_restart") << second.log();
  EXPECT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s))
      << "the message handed out again was not acknowledged\n"
      << second.log();
  const std::string next = chat.send("say hello");
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", next).has_value(); }, 60s))
      << second.log();
  EXPECT_EQ(chat.posted("complete", next)->value("assistant_message", ""), "hello")
      << chat.posted("complete", next)->dump();
  EXPECT_EQ(prompted_slow(), 1u) << second.log();
  EXPECT_EQ(turns_started(), started_before) << "the message's turn started again";
  second.signal(SIGTERM);
  ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
  reap_ended_children();
}

// A chat message a killed daemon had admitted is run once, or its loss is
// reported: never both, never neither, and never run twice. Each row stops the
// first daemon with SIGKILL at one moment of the message's way; the cloud
// hands out again whatever it never had the acknowledgement of:
//   - before its admission is on disk: nothing here knows it, so the next
//     daemon runs it (once) when it is handed out again;
//   - admitted, before its turn is on record, and just after the turn's
//     record, before the admission is marked taken: its turn never began, and
//     it is reported lost;
//   - mid-turn, the agent prompted: reported lost, also when the chat's next
//     message comes at once after the restart (the report goes before that
//     message's turn, which it would end if it came later);
//   - its turn completed and the cloud took the ending, but no acknowledgement
//     reached the cloud (every poll after the one that brought the message is
//     refused): handed out again, it is acknowledged, not run again and not
//     reported lost;
//   - acknowledged while it waited behind its session's warm-up (the agent's
//     start is held), before any turn of it began: reported lost.
// The first three rows kill the daemon from inside, at its own write of the
// record (a preloaded library), where no signal from outside lands each time.
TEST_F(RunProcessTest, AChatMessageAKilledDaemonAdmittedIsRunOnceOrReportedLost) {
  enum class Kill { AtWrite, Prompted, Answered, BehindWarmUp };
  struct Case {
    const char* name;
    Kill kill;
    const char* at_write;  // KORVEL_KILL_AT_RENAME for Kill::AtWrite
    bool answered;         // else reported lost
    std::size_t prompted;  // turns of the message the agent was asked
    bool next_at_once = false;  // the chat's next message as the session opens
  };
  const Case cases[] = {
      {"before the admission is on disk", Kill::AtWrite, "chat_messages.json:1:before", true, 1},
      {"admitted, before its turn's record", Kill::AtWrite, "chat_turns.json:1:before", false, 0},
      {"just after its turn's record", Kill::AtWrite, "chat_turns.json:1:after", false, 0},
      {"mid-turn", Kill::Prompted, "", false, 1},
      {"mid-turn, the next message at once", Kill::Prompted, "", false, 1, true},
      {"completed, acknowledgement lost", Kill::Answered, "", true, 1},
      {"acknowledged, its turn not begun", Kill::BehindWarmUp, "", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    DaemonDirs dirs;
    const std::filesystem::path agent_dir = dirs.tmp / "agent";
    const std::filesystem::path go = dirs.tmp / "agent-go";
    auto a = test::enrolled_runner(*cloud_, dirs.paths, "alpha");
    ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
    // The agent's start waits for `go` behind the warm-up; mid-turn, the
    // turn waits for it.
    std::string script = "serve\n";
    if (c.kill == Kill::BehindWarmUp) script = fmt::format("wait_file {}\nserve\n", go.string());
    a.codex.binary = fake_codex_in(agent_dir, script).string();
    test::save(dirs.paths, test::config_for(cloud_->base_url(), {a}));
    const std::string id = a.runner_id.to_string();
    const std::filesystem::path runner_dir = config::runner_data_dir(dirs.paths, a.runner_id);
    const std::filesystem::path turns = runner_dir / "chat_turns.json";
    TestChat chat(*cloud_, id);
    // "slow": the fake agent's turn lasts until it is interrupted.
    const std::string content = c.kill == Kill::Prompted
                                    ? std::string("slow")
                                    : fmt::format("first words of {}", chat.session());
    auto prompted = [&] {
      std::size_t n = 0;
      for (const auto& p : fake_codex_requests(agent_dir, "turn/start")) {
        n += p.dump().find(content) != std::string::npos;
      }
      return n;
    };
    const std::string message = util::Uuid::new_v4().to_string();
    auto offer = [&] {
      return cloud_->push_server_message(id, {{"type", "chat_user_message"},
                                              {"chat_session_id", chat.session()},
                                              {"message_id", message},
                                              {"content", content}});
    };
    std::string stream;  // the message's acknowledgement, once the cloud has it
    auto acknowledged = [&] {
      const std::vector<std::string> acked = cloud_->runner(id)->acked;
      return std::find(acked.begin(), acked.end(), stream) != acked.end();
    };
    std::size_t opened = 0;
    {
      // A poll held long enough that the refusals below start after it.
      if (c.kill == Kill::Answered) cloud_->set_poll_hold(20s);
      std::vector<std::string> env;
      if (c.kill == Kill::AtWrite) {
        env = kill_at_record_write(c.at_write);
      }
      DaemonProcess first(dirs, {"__run"}, env, "first");
      ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > 0; }, 30s))
          << first.log();
      opened = cloud_->runner(id)->sessions_opened;
      switch (c.kill) {
        case Kill::AtWrite:
          stream = offer();
          // It kills itself at the write.
          ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled))
              << first.log();
          break;
        case Kill::Prompted:
          stream = offer();
          ASSERT_TRUE(eventually_within([&] { return prompted() == 1; }, 30s)) << first.log();
          ASSERT_TRUE(std::filesystem::exists(turns));
          break;
        case Kill::Answered:
          ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->poll_held; }, 30s))
              << first.log();
          // The held poll brings the message; no later one reaches the cloud.
          cloud_->set_fault(testing::Endpoint::RunnerPoll, testing::Fault::server_error(503));
          stream = offer();
          ASSERT_TRUE(
              cloud_->wait_until([&] { return chat.posted("complete", message).has_value(); }, 60s))
              << first.log();
          // The cloud has the ending: the turn is off record, the message is not.
          ASSERT_TRUE(eventually_within([&] { return !std::filesystem::exists(turns); }, 30s))
              << first.log();
          EXPECT_NE(testing::read_file(runner_dir / "chat_messages.json").find(message),
                    std::string::npos);
          ASSERT_FALSE(acknowledged());
          break;
        case Kill::BehindWarmUp:
          cloud_->push_server_message(
              id, {{"type", "chat_warm"}, {"chat_session_id", chat.session()}});
          ASSERT_TRUE(
              eventually_within([&] { return std::filesystem::exists(agent_dir / "record"); }, 30s))
              << first.log();
          stream = offer();
          ASSERT_TRUE(cloud_->wait_until(acknowledged, 30s))
              << "the message was not acknowledged\n"
              << first.log();
          // Still behind the warm-up: no turn of it is on record.
          ASSERT_FALSE(std::filesystem::exists(turns)) << first.log();
          break;
      }
      if (c.kill != Kill::AtWrite) {
        first.signal(SIGKILL);
        ASSERT_EQ(first.wait(kStopWait), std::optional<int>(DaemonProcess::kKilled));
      }
    }
    cloud_->clear_faults(testing::Endpoint::RunnerPoll);
    cloud_->set_poll_hold(500ms);
    testing::write_file(go, "");
    DaemonProcess second(dirs, {"__run"}, {}, "second");
    ASSERT_TRUE(
        cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened > opened; }, 30s))
        << second.log();
    std::string next;
    if (c.next_at_once) next = chat.send("say hello");
    if (c.answered) {
      ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("complete", message) > 0; }, 60s))
          << "the message was not answered\n"
          << second.log();
    } else {
      ASSERT_TRUE(cloud_->wait_until([&] { return chat.posts("failed") > 0; }, 60s))
          << "the lost message was not reported\n"
          << second.log();
      EXPECT_EQ(chat.posted("failed")->value("code", ""), "daemon_restart") << second.log();
    }
    // Every offer of it is acknowledged in the end.
    EXPECT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->unacked.empty(); }, 30s))
        << second.log();
    if (next.empty()) next = chat.send("say hello");
    ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", next).has_value(); }, 60s))
        << second.log();
    EXPECT_EQ(chat.posted("complete", next)->value("assistant_message", ""), "hello");
    if (!c.answered) {
      // The report came before the next message's turn began.
      const auto all = cloud_->runner_posts();
      auto first_of = [&](const std::string& action, const std::string& of) {
        return std::find_if(all.begin(), all.end(), [&](const auto& p) {
          return p.action == action && p.chat_session_id == chat.session() &&
                 (of.empty() || p.message_id == of);
        });
      };
      EXPECT_LT(first_of("failed", ""), first_of("started", next)) << second.log();
    }
    // One ending of the message, of the kind the row expects.
    EXPECT_EQ(chat.posts("complete", message), c.answered ? 1u : 0u) << second.log();
    EXPECT_EQ(chat.posts("failed"), c.answered ? 0u : 1u) << second.log();
    EXPECT_EQ(prompted(), c.prompted) << second.log();
    second.signal(SIGTERM);
    ASSERT_EQ(second.wait(kStopWait), std::optional<int>(0)) << second.log();
    reap_ended_children();
  }
}

// The processes whose whole command line is `argv`, not zombies.
std::vector<pid_t> running_with_command_line(const std::vector<std::string>& argv) {
  std::string wanted;
  for (const std::string& a : argv) wanted += a + std::string(1, '\0');
  std::vector<pid_t> out;
  for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream cmdline(entry.path() / "cmdline");
    const std::string text(std::istreambuf_iterator<char>(cmdline), {});
    if (text == wanted && still_runs(static_cast<pid_t>(std::stol(name)))) {
      out.push_back(static_cast<pid_t>(std::stol(name)));
    }
  }
  return out;
}

}  // namespace

void RunProcessTest::cancelled_turn_leaves_nothing_of_its_command(
    const config::RunnerConfig& r, const std::function<std::string(const std::string&)>& ask,
    std::chrono::milliseconds settle, const std::vector<std::string>& env) {
  const std::string id = r.runner_id.to_string();
  DaemonProcess daemon(dirs_, {"__run"}, env, "cancel");
  ASSERT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened >= 1; }, 30s))
      << daemon.log();
  TestChat chat(*cloud_, id);
  // A time no other process of the machine sleeps for: what is left of the
  // command is found by it, whatever its pid namespace or sandbox. Its shell
  // writes a file once the sleep is over, if it still runs then.
  const std::string seconds = fmt::format("6.{:03}", ::getpid() % 1000);
  const std::filesystem::path started = r.workspace.working_dir / "command-started";
  const std::filesystem::path finished = r.workspace.working_dir / "command-finished";
  const std::string message = chat.send(ask("echo started > " + started.string() + "; sleep " +
                                            seconds + "; echo done > " + finished.string()));
  const auto asked_at = std::chrono::steady_clock::now();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("approvals").has_value(); }, 120s))
      << daemon.log();
  const nlohmann::json question = *chat.posted("approvals");
  cloud_->push_server_message(id, {{"type", "chat_decide"},
                                   {"chat_session_id", chat.session()},
                                   {"approval_id", util::Uuid::new_v4().to_string()},
                                   {"local_approval_id", question.value("local_approval_id", "")},
                                   {"decision", "accept"}});
  ASSERT_TRUE(eventually_within(
      [&] {
        return !running_with_command_line({"sleep", seconds}).empty();
      },
      120s))
      << "the accepted command did not start\n"
      << daemon.log();
  EXPECT_TRUE(std::filesystem::exists(started));

  std::this_thread::sleep_for(settle);
  chat.cancel();
  ASSERT_TRUE(cloud_->wait_until([&] { return chat.posted("complete", message).has_value(); }, 60s))
      << daemon.log();
  EXPECT_EQ(chat.posted("complete", message)->value("status", ""), "cancelled")
      << chat.posted("complete", message)->dump();
  // Looked at the moment the cancel is known: nothing of the command may run
  // on after it, however briefly.
  EXPECT_EQ(running_with_command_line({"sleep", seconds}), std::vector<pid_t>{})
      << "the cancelled turn's command runs on\n"
      << daemon.log();

  // Nor does anything of it afterwards: past the time its shell would have
  // written the file, there is none.
  std::this_thread::sleep_until(asked_at + std::chrono::seconds(8));
  EXPECT_FALSE(std::filesystem::exists(finished)) << "the cancelled turn's command went on";

  // The chat goes on: its next turn is answered (by the same Codex server,
  // which the ending spared).
  auto next = chat.turn(daemon, "say hello");
  ASSERT_TRUE(next);
  EXPECT_EQ(next->value("status", ""), "completed") << next->dump();
  daemon.signal(SIGTERM);
  ASSERT_EQ(daemon.wait(kStopWait), std::optional<int>(0)) << daemon.log();
}

namespace {

// Codex keeps a command it was told to run going in a terminal of its own
// after its turn is interrupted (the stand-in does the same): the cancel is
// reported only once that command has been ended, and the server serves on.
TEST_F(RunProcessTest, ACancelledChatTurnLeavesNothingOfItsAcceptedCommandRunning) {
  auto a = test::enrolled_runner(*cloud_, dirs_.paths, "alpha");
  ASSERT_TRUE(testing::make_repo(a.workspace.working_dir).ok());
  a.codex.binary = fake_codex_in(dirs_.tmp / "agent", "serve\n").string();
  test::save(dirs_.paths, test::config_for(cloud_->base_url(), {a}));
  cancelled_turn_leaves_nothing_of_its_command(
      a, [](const std::string& command) { return "background: " + command; },
      std::chrono::milliseconds(0));
}

}  // namespace
}  // namespace korvel::daemon
