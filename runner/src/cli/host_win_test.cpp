// A Windows host from sign-in to removal: korvel.exe under wine against the
// fake cloud on 127.0.0.1 (served from inside this test binary, since wine
// cannot start the Linux program): the device-flow login, a work dir and a
// runner, the daemon's session with its polls and heartbeats, status over the
// pipe, and remove --all. The scheduled task is a stand-in that records its
// argument lists (wine's schtasks never runs a task): the test starts the
// daemon as the task's /Run would.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "testing/support/child_process.h"
#include "testing/support/console_event.h"
#include "testing/support/temp_dir.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace host_win_test {
using korvel::testing::ChildResult;
using korvel::testing::ChildStart;
using korvel::testing::Endpoint;
using namespace std::chrono_literals;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

class WindowsHost : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::FakeCloudOptions options;
    options.poll_hold = 200ms;
    cloud_ = std::make_unique<testing::FakeCloud>(options);
    ASSERT_TRUE(cloud_->start().ok());
    cloud_->add_workspace("acme", "Acme");
    cloud_->add_project("acme", "ENG", "Engineering", true);
    std::filesystem::create_directories(dir_ / "repo" / ".git");
    std::filesystem::create_directories(dir_ / "tools");
    std::filesystem::copy_file(korvel::testing::built_program(KORVEL_FAKE_TOOL),
                               dir_ / "tools" / "schtasks.exe");
  }
  void TearDown() override {
    // A daemon the test left running ends with it: it holds the test's own
    // output open, and the test's runner would wait for that.
    if (daemon_ && !daemon_->ended(0)) {
      ::HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, daemon_->pid());
      if (h) {
        ::TerminateProcess(h, 1);
        ::CloseHandle(h);
      }
      daemon_->ended(60000);
    }
    cloud_->stop();
  }

  // The first arguments of each schtasks.exe run, in order.
  std::vector<std::string> task_verbs() const {
    std::vector<std::string> verbs;
    std::istringstream log(korvel::testing::read_file(dir_ / "tools" / "schtasks.log"));
    for (std::string line; std::getline(log, line);) {
      const auto args = nlohmann::json::parse(line).at("argv");
      if (!args.empty()) verbs.push_back(args[0].get<std::string>());
    }
    return verbs;
  }

  ChildStart command(std::vector<std::string> words) const {
    return ChildStart{.program = korvel::testing::built_program(KORVEL_BINARY),
                      .args = std::move(words),
                      .set_env = {{"KORVEL_CONFIG_DIR", util::path_to_utf8(paths_.config_dir)},
                                  {"KORVEL_DATA_DIR", util::path_to_utf8(paths_.data_dir)},
                                  {"PATH", util::path_to_utf8(dir_ / "tools") + ";" + path_}}};
  }
  ChildResult korvel(std::vector<std::string> words) const {
    return korvel::testing::run_child(command(std::move(words)));
  }

  std::optional<testing::RunnerView> runner() const { return cloud_->runner(runner_id_); }

  std::unique_ptr<testing::FakeCloud> cloud_;
  ::korvel::testing::TempDir dir_;
  config::Paths paths_{dir_ / "cfg", dir_ / "data", dir_ / "data" / "runtime"};
  std::string runner_id_;
  std::string path_ = [] {
    const char* p = std::getenv("PATH");
    return std::string(p ? p : "");
  }();
  std::optional<korvel::testing::Child> daemon_;
};

TEST_F(WindowsHost, SignInAddARunnerHoldItsSessionShowItAndRemoveEverything) {
  // The device flow, approved by the cloud on the code's first poll.
  testing::DeviceLogin login;
  login.auto_approve = true;
  login.interval_secs = 1;
  cloud_->set_device_login(login);
  const ChildResult signed_in =
      korvel({"auth", "login", "--url", cloud_->base_url(), "--no-browser"});
  ASSERT_EQ(signed_in.exit_code, 0u) << signed_in.out << signed_in.err;
  EXPECT_TRUE(contains(signed_in.out, "✓ Logged in as dev@example.com.")) << signed_in.out;
  auto saved = config::load_config(paths_);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  ASSERT_TRUE(saved->cli.has_value());
  EXPECT_FALSE(saved->cli->token.value_or("").empty());

  const ChildResult workdir =
      korvel({"workdir", "add", "--name", "w", "--path", util::path_to_utf8(dir_ / "repo")});
  ASSERT_EQ(workdir.exit_code, 0u) << workdir.err;
  const ChildResult added =
      korvel({"runner", "add", "--project", "ENG", "--name", "win", "--workdir", "w"});
  ASSERT_EQ(added.exit_code, 0u) << added.out << added.err;
  EXPECT_TRUE(contains(added.out, "Added runner win (")) << added.out;
  ASSERT_EQ(cloud_->requests(Endpoint::RunnerCreate).size(), 1u);
  saved = config::load_config(paths_);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  ASSERT_EQ(saved->runner.size(), 1u);
  runner_id_ = saved->runner[0].runner_id.to_string();
  EXPECT_TRUE(contains(added.out, runner_id_)) << added.out;

  // The first runner installs the logon task and runs it; the task's program
  // (`korvel.exe __run`) opens the runner's session, polls and sends
  // heartbeats.
  const std::vector<std::string> installed{"/Create", "/Run"};
  EXPECT_EQ(task_verbs(), installed);
  ChildStart run = command({"__run"});
  daemon_.emplace(korvel::testing::Child::start(run));
  EXPECT_TRUE(cloud_->wait_until(
      [&] {
        auto view = runner();
        return view && view->sessions_opened >= 1 && !view->last_heartbeat.is_null();
      },
      60s))
      << "no session with a heartbeat";
  EXPECT_GE(cloud_->requests(Endpoint::RunnerPoll).size(), 1u);

  // Status reaches it over the pipe and lists the runner as connected.
  ChildResult status;
  for (int i = 0; i < 100; ++i) {
    status = korvel({"status"});
    if (contains(status.out, "daemon — connected")) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_TRUE(contains(status.out, "daemon — connected")) << status.out << status.err;
  EXPECT_TRUE(contains(status.out, "win")) << status.out;

  // Removal deletes the runner in the cloud and ends the task.
  const ChildResult removed = korvel({"remove", "--all"});
  EXPECT_EQ(removed.exit_code, 0u) << removed.out << removed.err;
  const auto deletes = cloud_->requests(Endpoint::RunnerDelete);
  ASSERT_EQ(deletes.size(), 1u);
  EXPECT_EQ(deletes[0].path, "/api/v1/runners/" + runner_id_ + "/");
  auto view = runner();
  ASSERT_TRUE(view);
  EXPECT_TRUE(view->deleted);
  const auto verbs = task_verbs();
  EXPECT_NE(std::find(verbs.begin() + 2, verbs.end(), "/End"), verbs.end()) << verbs.size();
  // The stand-in task ends nothing: the daemon is stopped as a console's
  // Ctrl+C stops it, in order.
  auto stop = korvel::testing::ConsoleEvent::deliver(daemon_->pid(), CTRL_C_EVENT);
  ASSERT_TRUE(daemon_->ended(60000)) << "Ctrl+C did not stop it";
  EXPECT_EQ(daemon_->wait().exit_code, 0u);
}

}  // namespace host_win_test
}  // namespace korvel::cli
