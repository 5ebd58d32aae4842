#include "daemon/machine_control.h"

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "config/mutate.h"
#include "daemon/create_runner.h"
#include "daemon/daemon_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/clock.h"
#include "util/async/test_helpers.h"
#include "util/log.h"

namespace korvel::daemon {
namespace {

using async::test::eventually;
using async::test::run;
using namespace std::chrono_literals;

TEST(MachineControlParts, BackoffDoublesToThirtySeconds) {
  std::vector<std::uint64_t> waits;
  std::uint64_t d = 1;
  for (int i = 0; i < 7; ++i) {
    waits.push_back(d);
    d = next_machine_backoff(d);
  }
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{1, 2, 4, 8, 16, 30, 30}));
}

TEST(MachineControlParts, SeenIdsDropTheOldestPastTheLimit) {
  SeenMessageIds seen;
  EXPECT_TRUE(seen.insert("m0"));
  EXPECT_FALSE(seen.insert("m0"));
  for (std::size_t i = 1; i <= kSeenMachineIds; ++i)
    EXPECT_TRUE(seen.insert("m" + std::to_string(i)));
  EXPECT_EQ(seen.size(), kSeenMachineIds);
  EXPECT_FALSE(seen.contains("m0"));  // the oldest went
  EXPECT_TRUE(seen.contains("m1"));   // every later one is still known
  EXPECT_FALSE(seen.insert(std::string("m") + std::to_string(kSeenMachineIds)));
}

TEST(MachineControlParts, AgentNamesAreTheCommandLineOnes) {
  struct Case {
    const char* text;
    std::optional<config::AgentKind> kind;
  };
  const Case cases[] = {
      {"", config::AgentKind::Codex},
      {"codex", config::AgentKind::Codex},
      {"claude-code", config::AgentKind::ClaudeCode},
      {"cursor-agent", config::AgentKind::CursorAgent},
      {"open-claw", config::AgentKind::OpenClaw},
      {"grok", config::AgentKind::Grok},
      {"muse-code", config::AgentKind::MuseCode},
      {"Codex", std::nullopt},
      {"claude_code", std::nullopt},  // the configuration spelling is not a command-line name
      {"gpt", std::nullopt},
  };
  for (const Case& c : cases) {
    Result<config::AgentKind> kind = parse_agent_kind_or_default(c.text);
    if (c.kind) {
      ASSERT_TRUE(kind.ok()) << c.text;
      EXPECT_EQ(*kind, *c.kind) << c.text;
    } else {
      ASSERT_FALSE(kind.ok()) << c.text;
      EXPECT_EQ(kind.error().full(), std::string("invalid variant: ") + c.text);
    }
  }
}

class MachineControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeCloudOptions options;
    options.poll_hold = 200ms;
    options.machine_poll_hold = 200ms;
    cloud_ = std::make_unique<testing::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
    machine_ = cloud_->add_dev_machine();
    // Runners of a machine-token daemon authenticate with that token.
    cloud_->set_created_credentials(testing::CreatedCredentials::MachineToken);

    config::Config config = test::config_for(cloud_->base_url(), {});
    config.daemon.dev_machine_id = util::Uuid::parse(machine_.dev_machine_id).value();
    config.cli = config::CliSection{};
    config.cli->token = machine_.machine_token;
    test::save(dirs_.paths, config);

    auto client = cloud::new_cloud_client(rt_.get_executor(), cloud_->base_url(), 60s);
    ASSERT_TRUE(client.ok());
    client_ = *client;
    services_ = std::make_shared<state::DaemonServices>();
    services_->add_runner_block = [this](config::Paths paths, state::PersistRunnerRequest req)
        -> boost::asio::awaitable<Result<config::RunnerConfig>> {
      ++persisted_;
      if (persist_error_) co_return Err(Error(*persist_error_));
      config::RunnerConfig r;
      r.name = req.reply.runner_name;
      r.runner_id = req.reply.runner_id;
      r.project_slug =
          req.reply.project_identifier.empty() ? std::string("proj") : req.reply.project_identifier;
      r.workspace.working_dir =
          req.working_dir.value_or(config::runner_data_dir(paths, r.runner_id) / "workspace");
      r.agent.kind = req.agent;
      r.codex.binary = "korvel-test-no-such-agent";
      auto add = [&](config::Config& c) {
        c.runner.push_back(r);
        return ok_status();
      };
      Result<config::Config> saved = config::mutate_config(paths, add);
      if (!saved.ok()) co_return Err(std::move(saved).error());
      co_return r;
    };
    handles_.paths = dirs_.paths;
    handles_.daemon_config = config.daemon;
    handles_.cloud = *client_;
    handles_.machine_token = machine_.machine_token;
    handles_.services = services_;
    handles_.daemon_state = state::new_shared_state(config);
  }
  void TearDown() override {
    stop();
    // The task's executor and the cloud client's timers belong to the runtime:
    // gone before it is.
    task_ = {};
    handles_ = {};
    client_.reset();
    rt_.shutdown(2s);
    cloud_->stop();
  }

  void start() {
    task_ = rt_.spawn(run_machine_control(handles_, *client_, machine_.machine_token,
                                          util::Uuid::parse(machine_.dev_machine_id).value()));
    ASSERT_TRUE(cloud_->wait_until(
        [&] { return cloud_->machine(machine_.dev_machine_id)->session_id.has_value(); }, 10s));
  }
  void stop() {
    if (!task_.valid()) return;
    run(rt_, eventually([&] {
          request_runner_disconnect(handles_.daemon_state);
          return task_.is_finished();
        }));
  }
  testing::MachineView view() { return *cloud_->machine(machine_.dev_machine_id); }
  std::string push(nlohmann::json body, std::optional<std::string> mid = std::nullopt) {
    return cloud_->push_machine_message(machine_.dev_machine_id, std::move(body), std::move(mid));
  }
  bool acked(const std::string& stream) {
    return cloud_->wait_until(
        [&] {
          const auto a = view().acked;
          return std::find(a.begin(), a.end(), stream) != a.end();
        },
        10s);
  }
  // Waits for the n-th command result and yields its body.
  nlohmann::json result(std::size_t n) {
    EXPECT_TRUE(cloud_->wait_until([&] { return view().command_results.size() >= n; }, 20s));
    const auto results = view().command_results;
    return results.size() >= n ? results[n - 1].body : nlohmann::json();
  }
  nlohmann::json create(std::string request_id, std::string project, std::string name,
                        nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json body = {{"type", "create_runner"},
                           {"request_id", std::move(request_id)},
                           {"project", std::move(project)},
                           {"name", std::move(name)}};
    body.update(extra);
    return body;
  }
  std::size_t requests_to(testing::Endpoint e) { return cloud_->request_count(e); }

  util::log::CaptureSink logs_;
  async::Runtime rt_{2};
  std::unique_ptr<testing::FakeCloud> cloud_;
  testing::MachineCredentials machine_;
  test::DaemonDirs dirs_;
  std::optional<cloud::CloudClient> client_;
  std::shared_ptr<state::DaemonServices> services_;
  state::DaemonHandles handles_;
  std::atomic<int> persisted_{0};
  std::optional<std::string> persist_error_;
  async::TaskHandle<void> task_;
};

TEST_F(MachineControlTest, ACreateRunnerIsRegisteredWrittenStartedAndReportedOnce) {
  start();
  const std::filesystem::path work = dirs_.tmp / "cloud-work";
  std::filesystem::create_directories(work);
  const nlohmann::json command = create("req/1 x", "proj", "gamma",
                                        {{"working_dir", work.string()}, {"agent", "claude-code"}});
  const std::string first = push(command, "mid-1");
  const nlohmann::json body = result(1);
  ASSERT_EQ(body.value("status", ""), "ok") << body.dump();
  EXPECT_EQ(view().command_results[0].request_id, "req/1 x");  // one encoded path segment
  const std::string id = body.value("runner_id", "");
  ASSERT_EQ(id.size(), 36u);
  EXPECT_EQ(body.value("runner_name", ""), "gamma");

  const auto made = cloud_->runner(id);
  ASSERT_TRUE(made);
  EXPECT_EQ(made->name, "gamma");
  std::vector<testing::RecordedRequest> creations;
  for (const auto& r : cloud_->requests()) {
    if (r.endpoint == testing::Endpoint::RunnerCreate) creations.push_back(r);
  }
  ASSERT_EQ(creations.size(), 1u);
  const nlohmann::json sent = creations[0].json_body();
  EXPECT_EQ(sent.value("host_label", ""), "unknown-host");
  EXPECT_EQ(sent.value("project", ""), "proj");
  EXPECT_FALSE(sent.contains("pod"));  // empty fields are left out
  EXPECT_FALSE(sent.contains("workspace_slug"));
  EXPECT_EQ(creations[0].header("X-Api-Key"), machine_.machine_token);

  Result<config::Config> saved = config::load_config(dirs_.paths);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->runner.size(), 1u);
  EXPECT_EQ(saved->runner[0].agent.kind, config::AgentKind::ClaudeCode);
  EXPECT_EQ(saved->runner[0].workspace.working_dir, work);
  const util::Uuid runner_id = util::Uuid::parse(id).value();
  EXPECT_TRUE(handles_.registry->contains(runner_id));
  EXPECT_TRUE(cloud_->wait_until([&] { return cloud_->runner(id)->sessions_opened >= 1; }, 10s));

  // The same command again (its acknowledgement was lost): acknowledged, not
  // carried out a second time.
  const std::string again = push(command, "mid-1");
  EXPECT_TRUE(acked(again));
  EXPECT_TRUE(acked(first));
  EXPECT_EQ(view().command_results.size(), 1u);
  EXPECT_EQ(persisted_.load(), 1);
  EXPECT_EQ(requests_to(testing::Endpoint::RunnerCreate), 1u);

  // The cloud deletes it again: the runner goes from the daemon and the file.
  cloud_->push_server_message(id, {{"type", "remove_runner"}, {"runner_id", id}});
  ASSERT_TRUE(run(rt_, eventually([&] { return !handles_.registry->contains(runner_id); })));
  ASSERT_TRUE(cloud_->wait_until(
      [&] {
        Result<config::Config> c = config::load_config(dirs_.paths);
        return c.ok() && c->runner.empty();
      },
      10s));
}

TEST_F(MachineControlTest, FailedCreationsReportTheErrorAndLeaveNoRunnerBehind) {
  start();
  const std::filesystem::path file = dirs_.tmp / "a-file";
  std::ofstream(file) << "x";
  struct Case {
    const char* what;
    nlohmann::json extra;
    std::function<void()> arrange;
    std::string error_prefix;
    bool asked;       // the cloud was asked to create the runner
    bool registered;  // the cloud runner was made (and so must be deleted again)
  };
  const std::vector<Case> cases = {
      {"no project",
       {{"project", ""}},
       [] {},
       "create_runner command missing project",
       false,
       false},
      {"an agent name with a capital",
       {{"agent", "Codex"}},
       [] {},
       "invalid variant: Codex",
       false,
       false},
      {"a relative working dir",
       {{"working_dir", "rel/dir"}},
       [] {},
       "invalid working_dir: rel/dir is not an absolute path",
       false,
       false},
      {"a working dir that is a file",
       {{"working_dir", file.string()}},
       [] {},
       "invalid working_dir: " + file.string() + " is not a directory",
       false,
       false},
      {"a missing working dir",
       {{"working_dir", (dirs_.tmp / "none").string()}},
       [] {},
       "invalid working_dir: " + (dirs_.tmp / "none").string() + " is not a directory",
       false,
       false},
      {"a revoked machine token at registration", nlohmann::json::object(),
       [&] {
         cloud_->inject_fault(testing::Endpoint::RunnerCreate,
                              testing::Fault::auth(testing::AuthCode::MachineTokenRevoked));
       },
       "cloud registration failed: auth: machine_token_revoked", true, false},
      {"a name the user could not type",
       {{"name", "x\x1b]0;owned\x07\x1b[31m"}},
       [] {},
       "invalid runner name \"x\\u{1b}]0;owned\\u{7}\\u{1b}[31m\": runner name must start",
       false,
       false},
      {"the cloud names the runner against the rule", nlohmann::json::object(),
       [&] {
         const nlohmann::json named = {{"runner_id", util::Uuid::new_v4().to_string()},
                                       {"runner_name", "bot\x1b]2;pwned\x07"},
                                       {"refresh_token", "rt"},
                                       {"access_token", "at"},
                                       {"access_token_expires_at", "2099-01-01T00:00:00Z"},
                                       {"refresh_token_generation", 1},
                                       {"workspace_slug", "acme"},
                                       {"pod_slug", ""},
                                       {"project_identifier", "proj"},
                                       {"long_poll_interval_secs", 25},
                                       {"protocol_version", 4}};
         cloud_->inject_fault(testing::Endpoint::RunnerCreate,
                              testing::Fault::respond(201, named.dump()));
       },
       "the cloud named the new runner \"bot\\u{1b}]2;pwned\\u{7}\", which is not a valid "
       "runner name",
       true, true},
      {"the block cannot be written", nlohmann::json::object(),
       [&] { persist_error_ = "locking config lock /x"; },
       "persisting [[runner]] block: locking config lock /x", true, true},
      {"the runner cannot start", nlohmann::json::object(),
       [&] {
         // Its folder cannot be made: a file stands where the runners' folders go.
         std::filesystem::create_directories(dirs_.paths.data_dir);
         std::ofstream(dirs_.paths.data_dir / "runners") << "x";
       },
       "hot-adding runner to running daemon: ", true, true},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    persist_error_.reset();
    c.arrange();
    cloud_->clear_requests();
    push(create("r" + std::to_string(n), "proj", "runner-" + std::to_string(n), c.extra));
    const nlohmann::json body = result(++n);
    EXPECT_EQ(body.value("status", ""), "error") << body.dump();
    const std::string error = body.value("error", "");
    EXPECT_EQ(error.substr(0, c.error_prefix.size()), c.error_prefix) << error;
    EXPECT_TRUE(logs_.contains("create_runner failed: " + error));

    std::vector<testing::RecordedRequest> deletes;
    for (const auto& r : cloud_->requests()) {
      if (r.endpoint == testing::Endpoint::RunnerDelete) deletes.push_back(r);
    }
    EXPECT_EQ(requests_to(testing::Endpoint::RunnerCreate), c.asked ? 1u : 0u);
    ASSERT_EQ(deletes.size(), c.registered ? 1u : 0u);
    if (c.registered) {
      EXPECT_EQ(deletes[0].query, "purge_local=false");
    }
    Result<config::Config> saved = config::load_config(dirs_.paths);
    ASSERT_TRUE(saved.ok());
    EXPECT_TRUE(saved->runner.empty());
  }
  EXPECT_EQ(handles_.registry->size(), 0u);
}

TEST_F(MachineControlTest, DuplicatesAndUnreadableMessagesAreAcknowledgedInOrder) {
  start();
  const nlohmann::json bogus = {{"type", "reboot"}};
  const std::string a = push(bogus, "same");
  const std::string b = push(bogus, "same");  // skipped: seen
  const std::string c = push(bogus, "");      // no mid: never a duplicate
  const std::string d = push({{"type", "ping"}}, "");
  const std::string e = push({{"type", "config_push"}}, "");
  ASSERT_TRUE(acked(e));
  const std::vector<std::string> all = view().acked;
  const std::vector<std::string> expected = {a, b, c, d, e};
  EXPECT_EQ(std::vector<std::string>(all.end() - 5, all.end()), expected);
  std::size_t warnings = 0;
  for (const auto& r : logs_.records()) {
    if (r.message.starts_with("unparseable machine message (acked): ")) {
      ++warnings;
      EXPECT_EQ(r.field("kind"), std::optional<std::string>("reboot"));
    }
  }
  EXPECT_EQ(warnings, 2u);
  EXPECT_TRUE(logs_.contains("skipping duplicate machine message"));
  EXPECT_TRUE(logs_.contains("config_push received; not implemented yet"));
}

TEST_F(MachineControlTest, ShutdownClosesTheOpenSessionOnce) {
  start();
  // The cloud holds the session before its reply reaches the daemon: only a
  // poll shows that the daemon has it too.
  ASSERT_TRUE(
      cloud_->wait_until([&] { return requests_to(testing::Endpoint::MachinePoll) > 0; }, 10s));
  stop();
  EXPECT_EQ(requests_to(testing::Endpoint::MachineSessionClose), 1u);
  EXPECT_FALSE(view().session_id);
}

TEST_F(MachineControlTest, ARevokedMachineEndsTheTaskWithoutClosing) {
  start();
  cloud_->revoke_machine(machine_.dev_machine_id);
  ASSERT_TRUE(run(rt_, eventually([&] { return task_.is_finished(); })));
  EXPECT_TRUE(logs_.contains("machine control session unrecoverable: auth: machine_token_revoked"));
  EXPECT_EQ(requests_to(testing::Endpoint::MachineSessionClose), 0u);
}

TEST_F(MachineControlTest, AnEvictionReopensAfterItsBackOffAndFailuresBackOff) {
  // Static: the daemon's task, stopped in TearDown, still reads its waits'
  // clock after the test's body has ended.
  static async::ScaledClock fast(1000);  // back-off waits of seconds take milliseconds
  async::ScopedClock use(fast);
  start();
  cloud_->inject_fault(testing::Endpoint::MachinePoll, testing::Fault::evicted("newer session"));
  ASSERT_TRUE(cloud_->wait_until([&] { return view().sessions_opened == 2; }, 10s));
  EXPECT_TRUE(logs_.contains("machine session evicted (newer session); reopening in 2s"));

  cloud_->inject_fault(testing::Endpoint::MachinePoll, testing::Fault::server_error(503), 3);
  const std::string later = push({{"type", "ping"}});
  EXPECT_TRUE(acked(later));
  std::vector<std::string> waits;
  for (const auto& r : logs_.records()) {
    if (r.message.starts_with("machine poll failed (retrying in ")) waits.push_back(r.message);
  }
  ASSERT_EQ(waits.size(), 3u);
  EXPECT_EQ(waits[0].substr(0, 36), "machine poll failed (retrying in 1s)");
  EXPECT_EQ(waits[1].substr(0, 36), "machine poll failed (retrying in 2s)");
  EXPECT_EQ(waits[2].substr(0, 36), "machine poll failed (retrying in 4s)");
  EXPECT_EQ(view().sessions_opened, 2u);  // the same session was polled again
}

// A cloud that answers every poll at once with nothing: the polls keep the
// runners' spacing, one a second on the daemon's clock.
TEST_F(MachineControlTest, EmptyPollsAnsweredAtOnceAreSpacedBySeconds) {
  // Static: the daemon's task, stopped in TearDown, still reads its waits'
  // clock after the test's body has ended.
  static async::ManualClock clock;
  async::ScopedClock use(clock);
  cloud_->set_machine_poll_hold(0ms);
  start();
  ASSERT_TRUE(
      cloud_->wait_until([&] { return requests_to(testing::Endpoint::MachinePoll) >= 1; }, 10s));
  // Real time passes, the daemon's clock does not: a spinning loop would poll
  // hundreds of times here.
  std::this_thread::sleep_for(300ms);
  EXPECT_LE(requests_to(testing::Endpoint::MachinePoll), 2u);
  for (std::size_t second = 1; second <= 3; ++second) {
    clock.advance(1s);
    EXPECT_TRUE(cloud_->wait_until(
        [&] { return requests_to(testing::Endpoint::MachinePoll) >= second + 1; }, 10s));
  }
  EXPECT_LE(requests_to(testing::Endpoint::MachinePoll), 5u);
}

// A creation reply that names a runner this daemon already has (a cloud that
// answers a redelivered command with the runner it made before): nothing is
// written, the existing runner keeps its block, its folder, its credentials
// and its cloud record, and the result says the runner is there, with its id.
TEST_F(MachineControlTest, ACreationReplyNamingAnExistingRunnerTouchesNothingAndReportsIt) {
  cloud_->set_created_credentials(testing::CreatedCredentials::RefreshToken);
  const config::RunnerConfig existing = test::enrolled_runner(*cloud_, dirs_.paths, "existing");
  Result<config::Config> with = config::mutate_config(dirs_.paths, [&](config::Config& c) {
    c.runner.push_back(existing);
    return ok_status();
  });
  ASSERT_TRUE(with.ok());
  const std::string id = existing.runner_id.to_string();
  const auto credentials =
      config::runner_credentials_path(config::runner_data_dir(dirs_.paths, existing.runner_id));
  const std::string credentials_before = korvel::testing::read_file(credentials);
  start();
  const nlohmann::json reply = {{"runner_id", id},
                                {"runner_name", "existing"},
                                {"refresh_token", "rt-other"},
                                {"access_token", "at-other"},
                                {"access_token_expires_at", "2099-01-01T00:00:00Z"},
                                {"refresh_token_generation", 1},
                                {"workspace_slug", "acme"},
                                {"pod_slug", ""},
                                {"project_identifier", "proj"},
                                {"long_poll_interval_secs", 25},
                                {"protocol_version", 4}};
  cloud_->inject_fault(testing::Endpoint::RunnerCreate, testing::Fault::respond(201, reply.dump()));
  push(create("again", "proj", "existing"));
  const nlohmann::json body = result(1);
  EXPECT_EQ(body.value("status", ""), "ok") << body.dump();
  EXPECT_EQ(body.value("runner_id", ""), id) << body.dump();
  EXPECT_EQ(body.value("runner_name", ""), "existing") << body.dump();
  EXPECT_EQ(persisted_.load(), 0);
  EXPECT_EQ(requests_to(testing::Endpoint::RunnerDelete), 0u);
  Result<config::Config> saved = config::load_config(dirs_.paths);
  ASSERT_TRUE(saved.ok());
  ASSERT_EQ(saved->runner.size(), 1u);
  EXPECT_EQ(saved->runner[0].runner_id, existing.runner_id);
  EXPECT_EQ(korvel::testing::read_file(credentials), credentials_before);
  EXPECT_FALSE(cloud_->runner(id)->deleted);
}

}  // namespace
}  // namespace korvel::daemon
