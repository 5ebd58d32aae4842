#include "tui/daemon_tasks.h"

#include <gtest/gtest.h>

#include <fstream>

#include "config/config_file.h"
#include "testing/support/temp_dir.h"
#include "tui/app.h"

namespace korvel::tui {
namespace {

// Answers at once with what the test set, and records what was asked.
struct FakeDaemon : DaemonClient {
  Fetched<ipc::StatusSnapshot> status = FetchError{"connecting to runner IPC at /x: refused"};
  Fetched<std::vector<ipc::ApprovalRecord>> approvals = std::vector<ipc::ApprovalRecord>{};
  Fetched<std::vector<ipc::RunSummary>> runs = std::vector<ipc::RunSummary>{};
  std::vector<std::string> asked;
  void status_get(const std::filesystem::path& e, Done<ipc::StatusSnapshot> done) override {
    asked.push_back("status " + e.filename().string());
    done(status);
  }
  void approvals_list(const std::filesystem::path&, std::optional<std::string> runner,
                      Done<std::vector<ipc::ApprovalRecord>> done) override {
    asked.push_back("approvals " + runner.value_or("null"));
    done(approvals);
  }
  void runs_list(const std::filesystem::path&, std::optional<std::string> runner,
                 Done<std::vector<ipc::RunSummary>> done) override {
    asked.push_back("runs " + runner.value_or("null"));
    done(runs);
  }
  Fetched<std::monostate> decided = std::monostate{};
  void approvals_decide(const std::filesystem::path&, ipc::request::ApprovalsDecide r,
                        Done<std::monostate> done) override {
    asked.push_back("decide " + r.approval_id + " " + std::string(ipc::wire_name(r.decision)) +
                    " " + r.runner.value_or("null"));
    done(decided);
  }
};

struct TasksFixture : ::testing::Test {
  testing::TempDir dir;
  config::Paths paths{dir.path() / "cfg", dir.path() / "data", dir.path() / "data" / "runtime"};
  std::shared_ptr<AppEventQueue> queue = std::make_shared<AppEventQueue>();
  std::shared_ptr<FakeDaemon> daemon = std::make_shared<FakeDaemon>();
  DaemonTasks tasks{daemon, [](std::function<void()> f) { f(); }};
  App app = tui_app_new(paths, TuiTab::kGeneral, AppEventSender(queue), FrameRequester(),
                        default_tab_views());

  AppEvent take() {
    auto e = queue->try_take();
    EXPECT_TRUE(e.has_value());
    return e ? std::move(*e) : AppEvent{ev::Quit{}};
  }
};

TEST_F(TasksFixture, IpcLoadsPostTheirResultsWithTheSelectedRunner) {
  tasks.spawn_status_load(app);
  auto status = take();
  ASSERT_TRUE(std::holds_alternative<ev::StatusLoaded>(status));
  EXPECT_EQ(std::get<1>(std::get<ev::StatusLoaded>(status).result).text,
            "connecting to runner IPC at /x: refused");
  tasks.spawn_approvals_load(app);
  EXPECT_TRUE(std::holds_alternative<ev::ApprovalsLoaded>(take()));
  app.data.ipc_runner = "r1";
  tasks.spawn_runs_load(app);
  EXPECT_TRUE(std::holds_alternative<ev::RunsLoaded>(take()));
  EXPECT_EQ(daemon->asked, (std::vector<std::string>{
                               "status " + config::ipc_socket_path(paths).filename().string(),
                               "approvals null", "runs r1"}));
}

// The decision goes first, the list is fetched afresh whatever the daemon
// said, and a refusal travels with the list so the Approvals tab shows it.
TEST_F(TasksFixture, ApprovalDecisionSendsThenRefetchesAndCarriesTheRefusal) {
  struct Case {
    Fetched<std::monostate> decided;
    std::optional<std::string> refusal;
  } cases[] = {
      {std::monostate{}, std::nullopt},
      {FetchError{"approval a1 has expired"}, "decision not taken: approval a1 has expired"},
      {FetchError{"connecting to runner IPC at /x: refused"},
       "decision not taken: connecting to runner IPC at /x: refused"},
  };
  for (const auto& c : cases) {
    daemon->asked.clear();
    daemon->decided = c.decided;
    ipc::ApprovalRecord left;
    left.approval_id = "a2";
    daemon->approvals = std::vector<ipc::ApprovalRecord>{left};
    app.data.ipc_runner = "shown";
    tasks.spawn_approval_decision(
        app, ev::DecideApproval{"a1", util::Uuid{}, model::ApprovalDecision::AcceptForSession},
        "owner");
    auto e = take();
    ASSERT_TRUE(std::holds_alternative<ev::ApprovalsLoaded>(e));
    auto& loaded = std::get<ev::ApprovalsLoaded>(e);
    EXPECT_TRUE(loaded.after_decision);
    EXPECT_EQ(loaded.refusal, c.refusal);
    ASSERT_EQ(loaded.result.index(), 0u);
    EXPECT_EQ(std::get<0>(loaded.result).at(0).approval_id, "a2");
    EXPECT_EQ(daemon->asked,
              (std::vector<std::string>{"decide a1 accept_for_session owner", "approvals shown"}));
  }
}

TEST_F(TasksFixture, ConfigLoadTellsAMissingFileFromABadOne) {
  auto loaded = [&] {
    tasks.spawn_config_load(app);
    auto e = take();
    return std::get<ev::ConfigLoaded>(std::move(e)).result;
  };
  auto missing = loaded();
  ASSERT_EQ(missing.index(), 0u);
  EXPECT_FALSE(std::get<0>(missing).has_value());

  ASSERT_TRUE(config::save_config(paths, config::new_config("https://cloud.example")).ok());
  auto good = loaded();
  ASSERT_EQ(good.index(), 0u);
  ASSERT_TRUE(std::get<0>(good).has_value());
  EXPECT_EQ(std::get<0>(good)->daemon.cloud_url, "https://cloud.example");

  std::ofstream(config::config_toml_path(paths)) << "[daemon\n";
  auto bad = loaded();
  ASSERT_EQ(bad.index(), 1u);
  EXPECT_NE(std::get<1>(bad).text.find("parsing"), std::string::npos) << std::get<1>(bad).text;
}

}  // namespace
}  // namespace korvel::tui
