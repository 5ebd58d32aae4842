// The terminal UI's enrollment tasks against the fake cloud program: the
// add-runner form's enrollment and the registration of a machine without a
// configuration. The service backend is made unavailable on purpose, so the
// steps after the files are written report it instead of starting a daemon.
#include "cli/tui_actions.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <thread>

#include "config/config_file.h"
#include "config/credentials.h"
#include "testing/fake_cloud/fake_cloud_process.h"
#include "testing/support/temp_dir.h"
#include "tui/app.h"
#include "tui/main_loop.h"
#include "util/async/runtime.h"

namespace korvel::cli {
namespace {

namespace fs = std::filesystem;

struct TuiActionsFixture : ::testing::Test {
  korvel::testing::TempDir dir;
  korvel::testing::FakeCloudProcess cloud{KORVEL_FAKE_CLOUD_PROGRAM};
  config::Paths paths{dir.path() / "cfg", dir.path() / "data", dir.path() / "data" / "runtime"};
  async::Runtime rt{2};
  std::shared_ptr<tui::AppEventQueue> queue = std::make_shared<tui::AppEventQueue>();
  std::shared_ptr<tui::FrameRequestQueue> frames = std::make_shared<tui::FrameRequestQueue>(
      [] { return std::chrono::steady_clock::now(); }, nullptr);
  tui::App app = tui::tui_app_new(paths, tui::TuiTab::kRunners, tui::AppEventSender(queue),
                                  tui::FrameRequester(frames), tui::default_tab_views());
  std::shared_ptr<tui::TuiTasks> tasks = make_tui_action_tasks(rt);

  void SetUp() override {
    ASSERT_FALSE(cloud.url().empty());
    ::setenv("KORVEL_SERVICE_BACKEND", "none-in-this-test", 1);
  }
  void TearDown() override { ::unsetenv("KORVEL_SERVICE_BACKEND"); }

  std::string token_for(const std::string& name) {
    return cloud.control(
        "POST", "/__fake/enrollment-tokens",
        {{"runner",
          {{"name", name}, {"workspace_slug", "acme"}, {"project_identifier", "ENG"}}}})["token"];
  }
  // The first event of kind E the task posts; bounded.
  template <typename E>
  std::optional<E> wait_for() {
    for (int i = 0; i < 600; ++i) {
      while (auto e = queue->try_take()) {
        if (auto* hit = std::get_if<E>(&*e)) return std::move(*hit);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
    }
    return std::nullopt;
  }
  void configure(std::vector<std::string> working_dirs) {
    config::Config c = config::new_config(cloud.url());
    std::uint8_t n = 0;
    for (const auto& d : working_dirs) {
      config::RunnerConfig r;
      r.name = "old" + std::to_string(n);
      util::Uuid::Bytes b{};
      b[15] = ++n;
      r.runner_id = util::Uuid(b);
      r.project_slug = "ENG";
      r.workspace.working_dir = d;
      c.runner.push_back(r);
    }
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
  tui::ActionReport add_runner(std::string token, std::string dir_text) {
    tasks->spawn_add_runner(app, tui::ev::SubmitAddRunner{std::move(token), "host-1", dir_text});
    auto done = wait_for<tui::ev::AddRunnerDone>();
    EXPECT_TRUE(done.has_value());
    return done ? done->report : tui::ActionReport{};
  }
};

TEST_F(TuiActionsFixture, AddRunnerEnrollsAppendsAndReportsTheReload) {
  configure({(dir.path() / "runners" / "one").string()});
  const std::string token = token_for("fresh");
  const std::string working = (dir.path() / "runners" / "two").string();
  tui::ActionReport report = add_runner(token, working);
  // Enrolled and written; the reload then finds no service manager.
  EXPECT_FALSE(report.ok);
  EXPECT_EQ(report.headline, "failed to start runner service") << report.detail.value_or("");
  auto saved = config::load_config(paths);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  ASSERT_EQ(saved->runner.size(), 2u);
  const config::RunnerConfig& added = saved->runner[1];
  EXPECT_EQ(added.name, "fresh");
  EXPECT_EQ(added.project_slug, "ENG");
  EXPECT_EQ(added.workspace.working_dir, working);
  EXPECT_TRUE(
      fs::exists(config::runner_credentials_path(config::runner_data_dir(paths, added.runner_id))));
  auto enrolls = cloud.requests("enroll");
  ASSERT_EQ(enrolls.size(), 1u);

  // The same token again: used, nothing written, no reload.
  report = add_runner(token, (dir.path() / "runners" / "three").string());
  EXPECT_EQ(report.headline, "add runner failed");
  EXPECT_EQ(report.detail,
            "enrollment token has already been used — generate a new one in the cloud UI");
  EXPECT_EQ(config::load_config(paths)->runner.size(), 2u);
}

TEST_F(TuiActionsFixture, AddRunnerRefusalsBeforeTheCloud) {
  tui::ActionReport report = add_runner("tok", (dir.path() / "w").string());
  EXPECT_EQ(report.detail,
            "this legacy token path requires an existing config.toml; for first setup run `korvel "
            "auth login` and then `korvel runner add`");
  configure({(dir.path() / "w").string()});
  report = add_runner("tok", (dir.path() / "w" / "inner").string());
  EXPECT_EQ(report.headline, "add runner failed");
  EXPECT_EQ(report.service_state, "unknown");
  EXPECT_TRUE(report.detail.has_value());
  // Inside a runner's data folder (the one that runner's removal deletes).
  const fs::path data_of_old0 =
      config::runner_data_dir(paths, config::load_config(paths)->runner[0].runner_id);
  report = add_runner("tok", (data_of_old0 / "runner-new").string());
  EXPECT_EQ(report.headline, "add runner failed");
  EXPECT_NE(report.detail.value_or("").find("lies inside the data folder of runner old0"),
            std::string::npos)
      << report.detail.value_or("");
  EXPECT_TRUE(cloud.requests("enroll").empty()) << "nothing is sent for a refused folder";
}

TEST_F(TuiActionsFixture, RegistrationWritesTheMachineThenReportsTheServiceStep) {
  struct Case {
    std::string url, token;
    std::string error;
  } refusals[] = {
      {"http://localhost", "", "enrollment token is required"},
      {"http://cloud.example", "t",
       "refusing to enroll over cleartext http:// to non-localhost "
       "(cloud.example); use https://"},
  };
  for (const Case& c : refusals) {
    app.data.register_form = tui::new_register_form("host-1");
    app.data.register_form->cloud_url.text = c.url;
    app.data.register_form->token.text = c.token;
    tasks->spawn_registration(app);
    auto failed = wait_for<tui::ev::RegistrationFailed>();
    ASSERT_TRUE(failed.has_value());
    EXPECT_EQ(failed->text, c.error);
  }
  EXPECT_TRUE(cloud.requests("enroll").empty());

  app.data.register_form = tui::new_register_form("host-1");
  app.data.register_form->cloud_url.text = "  " + cloud.url() + " ";
  app.data.register_form->token.text = token_for("first");
  app.data.register_form->host_label.text = "";
  tasks->spawn_registration(app);
  auto failed = wait_for<tui::ev::RegistrationFailed>();
  ASSERT_TRUE(failed.has_value());
  EXPECT_TRUE(failed->text->starts_with("writing service unit: ")) << *failed->text;
  // Written before the failed step, and picked up by the next load.
  auto saved = config::load_config(paths);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
  EXPECT_EQ(saved->daemon.cloud_url, cloud.url());
  ASSERT_EQ(saved->runner.size(), 1u);
  EXPECT_EQ(saved->runner[0].name, "first");
  EXPECT_EQ(saved->runner[0].workspace.working_dir,
            config::runner_data_dir(paths, saved->runner[0].runner_id) / "workspace");
  auto creds = config::load_credentials(paths);
  ASSERT_TRUE(creds.ok()) << creds.error().full();
  EXPECT_EQ(creds->connection_id, saved->runner[0].runner_id);
  auto enrolls = cloud.requests("enroll");
  ASSERT_EQ(enrolls.size(), 1u);
}

}  // namespace
}  // namespace korvel::cli
