// The real korvel_desktop on a virtual display: one program per data folder,
// second launches, the tray, closing to it and every way of quitting, and the
// managed daemons across them.
#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

TEST_F(DesktopDisplay, SecondLaunchForwardsDeepLinksToTheFirst) {
  struct Case {
    std::string link, reached;
  };
  const Case cases[] = {
      {"korvel://auth/callback?code=c1&state=s1",
       "https://app.korvel.dev/api/auth/desktop-exchange/?code=c1&state=s1"},
      {"korvel://auth/callback?error=access_denied&error_description=User%20cancelled",
       "korvel-app://localhost/sign-in?error=access_denied&error_description=User+cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(probe());
    fs::create_directories(probe());
    start(c.link);
    // The exchange lies on the server (unreachable here): its attempt is logged
    // as loaded or failed; the sign-in page is the bundle's.
    ASSERT_TRUE(wait_for([&] {
      return file("nav.log").find(" " + c.reached) != std::string::npos;
    })) << file("first.err")
        << file("second.err") << file("nav.log");
    ASSERT_TRUE(wait_for([&] { return !file("second.rc").empty(); }));
    EXPECT_EQ(file("second.rc"), "0\n");
    stop();
    // The second copy handed its link over and never opened a window of its own.
    EXPECT_EQ(file("second.err").find("nav: "), std::string::npos);
    EXPECT_EQ(file("first.err").find("deep-link: "), std::string::npos) << file("first.err");
  }
}

// The shipped program, given the probe variables, records nothing.
TEST_F(DesktopDisplay, TrayItemOffersShowAndQuitAndQuitEndsTheProgram) {
  start("", "location.href = '/result?r=1';", Driver::TrayQuit, Program::Shipped);
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); }))
      << file("first.err") << file("tray.json");
  auto tray = nlohmann::json::parse(file("tray.json"), nullptr, false);
  ASSERT_FALSE(tray.is_discarded()) << file("tray.json");
  EXPECT_EQ(tray["id"], "main");
  EXPECT_EQ(tray["title"], "Korvel");
  EXPECT_EQ(tray["labels"], nlohmann::json::array({"Show Korvel", "Quit Korvel"}));
  // "Quit Korvel" ended the program by itself, with status 0.
  EXPECT_EQ(file("first.rc"), "0\n") << file("first.err");
  EXPECT_FALSE(fs::exists(probe() / "stop"));
  for (const char* recorded : {"nav.log", "dom.json", "doms.jsonl", "shot.png", "zoom.log"})
    EXPECT_FALSE(fs::exists(probe() / recorded)) << recorded;
}

// The probe hooks exist in the tests' build only: the shipped program holds
// neither the variables' names nor the files the hooks write.
TEST(DesktopPrograms, OnlyTheProbeBuildCarriesTheProbeHooks) {
  struct Case {
    const char* program;
    bool hooks;
  };
  const Case cases[] = {{KORVEL_DESKTOP_BINARY, false}, {KORVEL_DESKTOP_PROBE_BINARY, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.program);
    const std::string bytes = testing::read_file(c.program);
    ASSERT_FALSE(bytes.empty());
    // Names short enough for a string's inline buffer may be built from
    // immediate stores, leaving no text to find; these stay text.
    for (const char* mark :
         {"KORVEL_DESKTOP_PROBE_DIR", "KORVEL_DESKTOP_PROBE_SCRIPT", "probe: writing "})
      EXPECT_EQ(bytes.find(mark) != std::string::npos, c.hooks) << mark;
  }
}

TEST_F(DesktopDisplay, SigtermEndsTheProgramThroughItsExitPathAndStopsItsDaemons) {
  // The program's own copy (a hard link where the file system allows), so
  // that the stand-in `korvel` is its shipped one.
  copy_probe_into_app_dir();
  testing::write_file(app_dir() / "bin" / "korvel", kFakeRunner);
  fs::permissions(app_dir() / "bin" / "korvel", fs::perms::owner_all);

  start("", "window.__KORVEL__.invoke('managed_start_daemon', {workspace: 'ws'});", Driver::Signal);
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); }))
      << file("first.err") << file("nav.log");
  const pid_t daemon = std::atoi(file("daemon.pid").c_str());
  ASSERT_GT(daemon, 0) << file("first.err") << file("nav.log");
  // Ended by the signal's handler with the normal status, not by the signal.
  EXPECT_EQ(file("first.rc"), "0\n") << file("first.err");
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
    gone = !process_runs(daemon);
  EXPECT_TRUE(gone) << "the managed daemon " << daemon << " outlived the program";
  if (!gone) kill(daemon, SIGKILL);
}

// Without a session bus that reaches the first copy, a second launch on the
// same home meets the first's lock: it says so and ends, with no window and
// no daemon of its own, and the first copy's daemon runs on until the first
// quits.
TEST_F(DesktopDisplay, ASecondLaunchThatCannotReachTheFirstEndsAndLeavesItsDaemonAlone) {
  copy_probe_into_app_dir();
  testing::write_file(app_dir() / "bin" / "korvel", kFakeRunner);
  fs::permissions(app_dir() / "bin" / "korvel", fs::perms::owner_all);
  for (const char* no_bus : {"both", "first"}) {
    SCOPED_TRACE(no_bus);
    fs::remove_all(probe());
    fs::create_directories(probe());
    const fs::path go = dir_ / "go";
    fs::remove(go);
    env_ = {{"KORVEL_TEST_GO", go.string()}, {"KORVEL_TEST_NO_BUS", no_bus}};
    start("korvel://auth/callback?code=c1&state=s1",
          "window.__KORVEL__.invoke('managed_start_daemon', {workspace: 'ws'});", Driver::Run,
          Program::AppCopy);
    ASSERT_TRUE(wait_for([&] { return !file("daemon.pid").empty(); }))
        << file("nav.log") << err_tail();
    const pid_t daemon = std::atoi(file("daemon.pid").c_str());
    testing::write_file(go, "");
    ASSERT_TRUE(wait_for([&] { return !file("second.rc").empty(); }))
        << file("second.err") << file("nav.log") << err_tail();
    EXPECT_EQ(file("second.rc"), "1\n") << file("second.err");
    const std::string first = file("first.pid");
    EXPECT_NE(file("second.err")
                  .find("Error: another Korvel desktop (pid " + first.substr(0, first.find('\n')) +
                        ") already runs for "),
              std::string::npos)
        << file("second.err");
    // One window: the second copy never loaded a page.
    EXPECT_EQ(count_lines(file("nav.log"), "loaded korvel-app://localhost/index.html"), 1)
        << file("nav.log");
    EXPECT_TRUE(process_runs(daemon)) << "the second launch ended the first one's daemon";
    stop();
    bool gone = false;
    for (auto deadline = std::chrono::steady_clock::now() + 30s;
         !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
      gone = !process_runs(daemon);
    EXPECT_TRUE(gone) << "the managed daemon " << daemon << " outlived the first copy";
    if (!gone) kill(daemon, SIGKILL);
  }
}

// The `korvel __run` processes serving the managed folders whose data folder
// is `data_dir`.
std::vector<pid_t> daemons_of(const fs::path& data_dir) {
  std::vector<pid_t> out;
  const std::string wanted = "KORVEL_DATA_DIR=" + data_dir.string();
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const pid_t pid = std::atoi(name.c_str());
    if (!process_runs(pid)) continue;
    std::string argv = testing::read_file(entry.path() / "cmdline");
    std::string env = testing::read_file(entry.path() / "environ");
    const auto has = [](const std::string& zeros, const std::string& item) {
      std::istringstream in(zeros);
      for (std::string field; std::getline(in, field, '\0');)
        if (field == item) return true;
      return false;
    };
    if (has(argv, "__run") && has(env, wanted)) out.push_back(pid);
  }
  return out;
}

// Who answers status_get on the daemon endpoint: its process id, or 0.
pid_t answering_pid(const fs::path& endpoint) {
  async::Runtime rt(1);
  auto conn = rt.block_on(desktop_ipc::ipc_connect(rt.get_executor(), endpoint));
  if (!conn.ok()) return 0;
  auto reply = rt.block_on(
      desktop_ipc::ipc_call(*conn, ipc::Request(ipc::request::StatusGet{}), async::Duration(10s)));
  return reply.ok() && std::holds_alternative<ipc::response::Status>(*reply)
             ? conn->stream().peer().pid
             : 0;
}

// A desktop killed outright (kill -9) takes its managed daemon with it, and
// the next start has one daemon serving the workspace: the real program, the
// real `korvel` as its shipped runner.
TEST_F(DesktopDisplay, AfterKill9OfTheDesktopAndANewStartOneDaemonServesTheWorkspace) {
  copy_probe_into_app_dir();
  fs::create_symlink(KORVEL_BINARY, app_dir() / "bin" / "korvel");
  const managed_runner::AppFolders folders{dir_ / "data" / "dev.korvel.Desktop", app_dir()};
  auto paths = managed_runner::resolve_workspace_paths(folders, "ws");
  ASSERT_TRUE(paths.ok());
  {
    // A bootstrapped machine with no runner yet, on a cloud nobody answers:
    // the daemon has a machine to serve.
    const config::Paths cfg{paths->config_dir, paths->data_dir, paths->data_dir / "runtime"};
    fs::create_directories(cfg.config_dir);
    config::Config c = config::new_config("http://127.0.0.1:9");
    config::CliSection cli;
    cli.token = "dm_machine-token";
    c.cli = cli;
    c.daemon.dev_machine_id = util::Uuid::new_v4();
    ASSERT_TRUE(config::save_config(cfg, c).ok());
  }
  const fs::path endpoint = managed_runner::daemon_endpoint(*paths);
  const std::string script = R"JS(
    window.__KORVEL__.invoke('managed_start_daemon', {workspace: 'ws'}).then(
      () => { location.href = '/result?r=started'; },
      (e) => { location.href = '/result?r=' + encodeURIComponent(String(e)); });
  )JS";
  auto run_until_started = [&] {
    fs::remove_all(probe());
    fs::create_directories(probe());
    start("", script, Driver::Run, Program::AppCopy);
    return wait_for([&] { return dom_at("korvel-app://localhost/result?r=started"); });
  };

  ASSERT_TRUE(run_until_started()) << file("dom.json") << err_tail();
  const pid_t first_daemon = answering_pid(endpoint);
  ASSERT_GT(first_daemon, 0) << err_tail();
  const pid_t desktop = std::atoi(file("first.pid").c_str());
  ASSERT_GT(desktop, 0);
  ASSERT_EQ(kill(desktop, SIGKILL), 0);
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); })) << err_tail();
  EXPECT_EQ(file("first.rc"), "137\n");
  // The parent-death signal ends the orphan.
  bool gone = false;
  for (auto deadline = std::chrono::steady_clock::now() + 60s;
       !gone && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(100ms))
    gone = !process_runs(first_daemon);
  EXPECT_TRUE(gone) << "the managed daemon " << first_daemon << " outlived its desktop";
  stop();

  ASSERT_TRUE(run_until_started()) << file("dom.json") << err_tail();
  const pid_t serving = answering_pid(endpoint);
  EXPECT_GT(serving, 0) << err_tail();
  EXPECT_EQ(daemons_of(paths->data_dir), std::vector<pid_t>{serving}) << err_tail();
  stop();
  EXPECT_TRUE(daemons_of(paths->data_dir).empty()) << "the quit left a daemon running";
  for (pid_t left : daemons_of(paths->data_dir)) kill(left, SIGKILL);
  if (!gone) kill(first_daemon, SIGKILL);
}

// A host's primary click on the icon (Activate) shows the window too.
TEST_F(DesktopDisplay, ActivatingTheTrayIconBringsTheClosedWindowBack) {
  env_ = {{"KORVEL_TEST_SHOW", "Activate"}};
  start("", "", Driver::TrayShow);
  ASSERT_TRUE(wait_for([&] { return !file("window.shown").empty(); }))
      << file("first.err") << file("tray.json") << file("window.closed");
  EXPECT_EQ(file("window.closed"), "1400x900 unmapped\n");
  EXPECT_EQ(file("window.shown"), "1400x900 viewable\n") << file("first.err");
  stop();
}

TEST_F(DesktopDisplay, ClosingHidesTheWindowAndShowKorvelInTheTrayBringsItBack) {
  start("", "", Driver::TrayShow);
  ASSERT_TRUE(wait_for([&] { return !file("window.shown").empty(); }))
      << file("first.err") << file("tray.json") << file("window.closed");
  EXPECT_EQ(file("window.opened"), "1400x900 viewable\n");
  // Closing only hid the window; the program went on.
  EXPECT_EQ(file("window.closed"), "1400x900 unmapped\n");
  EXPECT_EQ(file("after-close"), "running\n");
  EXPECT_TRUE(wait_for([&] { return fs::exists(probe() / "tray.json.clicked"); }))
      << "the host never clicked";
  EXPECT_EQ(file("window.shown"), "1400x900 viewable\n") << file("first.err");
  stop();
}

// Without a StatusNotifier host there is no tray menu: the window's own menu
// quits, by its accelerator too.
TEST_F(DesktopDisplay, CtrlQInTheWindowQuitsTheProgram) {
  env_ = {{"KORVEL_TEST_CTRL_Q", "1"}};
  start();
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); }))
      << file("first.err") << file("keys.err");
  EXPECT_EQ(file("first.rc"), "0\n") << file("first.err") << file("keys.err");
  EXPECT_FALSE(fs::exists(probe() / "stop"));
}

}  // namespace
}  // namespace korvel::desktop
