// The real korvel_desktop on a virtual display: signing out, what it clears
// and what it keeps, with the cloud answering and without.
#include <sys/mount.h>
#include <sys/stat.h>

#include <fstream>

#include "desktop/src/shell/desktop_display_fixture.h"

namespace korvel::desktop {
namespace {

// Every credentials file under `root`.
std::vector<fs::path> credentials_under(const fs::path& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(root, ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == "credentials.toml") out.push_back(it->path());
  return out;
}

TEST_F(DesktopDisplay, SignOutClearsTheNamedAccountsChatHistory) {
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
    const session = {workspace: 'ws', project: 'p'};
    (async () => {
      const out = {};
      out.made = [await settle(k.invoke('chat_create_session', {account: 'gone', session})),
                  await settle(k.invoke('chat_create_session', {account: 'kept', session}))]
                     .map(r => 'ok' in r);
      out.signOut = await settle(k.invoke('managed_sign_out', {clearChatHistory: {account: 'gone'}}));
      out.gone = await settle(k.invoke('chat_list_sessions', {account: 'gone'}));
      out.kept = (await k.invoke('chat_list_sessions', {account: 'kept'})).length;
      out.plain = await settle(k.invoke('managed_sign_out', {}));
      out.blank = await settle(k.invoke('managed_sign_out', {clearChatHistory: {account: ' '}}));
      out.keptAfter = (await k.invoke('chat_list_sessions', {account: 'kept'})).length;
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch(e => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  EXPECT_EQ(r["made"], nlohmann::json::array({true, true})) << r.dump();
  EXPECT_EQ(r["signOut"], nlohmann::json({{"ok", nullptr}})) << r.dump();
  EXPECT_EQ(r["gone"], nlohmann::json({{"ok", nlohmann::json::array()}})) << r.dump();
  EXPECT_EQ(r["kept"], 1) << r.dump();
  EXPECT_EQ(r["plain"], nlohmann::json({{"ok", nullptr}})) << r.dump();
  EXPECT_EQ(r["blank"], nlohmann::json({{"err", "chat history requires a signed-in account"}}))
      << r.dump();
  EXPECT_EQ(r["keptAfter"], 1) << r.dump();
}

TEST_F(DesktopDisplay, ClearingWebDataEmptiesTheMainViewsStorage) {
  // The page stores a value, asks for the reset, and watches the value go
  // (the reset is queued to the web view; the command does not wait for it).
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    const settle = (p) => p.then(v => ({ok: v}), e => ({err: e}));
    (async () => {
      const out = {};
      localStorage.setItem('probe', 'kept until cleared');
      out.before = localStorage.getItem('probe');
      out.clear = await settle(k.invoke('desktop_clear_web_data', {}));
      for (let i = 0; i < 600 && localStorage.getItem('probe') !== null; i++)
        await new Promise(r => setTimeout(r, 100));
      out.after = localStorage.getItem('probe');
      out.again = await settle(k.invoke('desktop_clear_web_data', {}));
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch(e => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  EXPECT_EQ(r["before"], "kept until cleared") << r.dump();
  EXPECT_EQ(r["clear"], nlohmann::json({{"ok", nullptr}})) << r.dump();
  EXPECT_TRUE(r.contains("after") && r["after"].is_null()) << r.dump();
  EXPECT_EQ(r["again"], nlohmann::json({{"ok", nullptr}})) << r.dump();
}

// A sign-out while the cloud does not answer (stopped, or answering 503):
// the window still lands on the login page, within the time limits, says
// that the server session may still be open (a notice, not an alert), and a
// restart of the desktop shows it signed out.
class DesktopSignOutDisplay : public DesktopDisplay, public ::testing::WithParamInterface<bool> {};

TEST_P(DesktopSignOutDisplay, SignOutHoldsWhenTheCloudDoesNotAnswer) {
  const bool stopped = GetParam();
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/acme/projects/ENG";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kAwaitGo) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !has(/Waiting for Korvel Agent to connect|Runs on this computer/); i++) await pause();
      document.title = 'probe-shot prepared ' + JSON.stringify({});
      if (!await awaitGo()) return;
      window.alert = (text) => { document.title = 'probe-shot alerted ' + JSON.stringify({text}); };
      document.getElementById('sign-out').click();
    })();
  )JS";
  const std::string login = "korvel-app://localhost/login?signed_out=unconfirmed";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2_AT", login},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2", R"JS(
    (async () => {
      for (let i = 0; i < 900 && !document.body.innerText.includes('Sign in to Korvel'); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot login ' + JSON.stringify({url: location.href});
    })();
  )JS"}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  const managed_runner::AppFolders folders{dir_ / "data" / "dev.korvel.Desktop", app_dir()};
  auto workspace = managed_runner::resolve_workspace_paths(folders, "acme");
  ASSERT_TRUE(workspace.ok());
  ASSERT_TRUE(fs::exists(workspace->config_dir / "config.toml")) << err_tail();
  const fs::path managed = dir_ / "data" / "dev.korvel.Desktop" / "managed";
  // The enrolled runner keeps its own token in its folder.
  ASSERT_FALSE(credentials_under(workspace->data_dir / "runners").empty()) << err_tail();

  std::optional<Stopped> hung;
  if (stopped) {
    hung.emplace(cloud.pid());
  } else {
    cloud.control("POST", "/__fake/faults",
                  {{"endpoint", "web"},
                   {"always", true},
                   {"fault", {{"status", 503}, {"body", R"({"detail":"unavailable"})"}}}});
  }
  const auto asked = std::chrono::steady_clock::now();
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json landed = probe_shot("login");
  ASSERT_TRUE(landed.is_object()) << file("nav.log") << err_tail();
  std::cerr << "sign-out reached the login page after "
            << std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now() - asked)
                   .count()
            << " ms\n";
  EXPECT_EQ(landed["url"], login);
  const std::string text = landed["page_text"];
  EXPECT_NE(text.find("so your session there may still be open"), std::string::npos) << text;
  EXPECT_EQ(file("doms.jsonl").find("probe-shot alerted"), std::string::npos) << file("doms.jsonl");
  // The managed runner is signed out on this computer: no credentials file
  // is left anywhere in the managed tree.
  EXPECT_FALSE(fs::exists(workspace->config_dir / "config.toml"));
  EXPECT_EQ(credentials_under(managed), std::vector<fs::path>());
  stop();

  // With the cloud answering again, a new start of the desktop is signed out:
  // its reads of the user carry no session cookie.
  hung.reset();
  cloud.control("DELETE", "/__fake/faults");
  expect_next_start_signed_out(cloud);
}

INSTANTIATE_TEST_SUITE_P(Cloud, DesktopSignOutDisplay, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "Stopped" : "Answering503");
                         });

// A sign-out whose clean-up at the cloud failed (the cloud still holds the
// desktop's runner, whose name a new enrolment then cannot take): once the
// cloud answers again, a new sign-in's chat in the same workspace is answered,
// the owed clean-up having gone first.
TEST_F(DesktopDisplay, AChatAfterASignOutTheCloudDidNotCleanUpIsAnswered) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kAwaitGo) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      document.title = 'probe-shot prepared ' + JSON.stringify({});
      if (!await awaitGo()) return;
      document.getElementById('sign-out').click();
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2_AT", "korvel-app://localhost/login"},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2", R"JS(
    (async () => {
      for (let i = 0; i < 900 && !document.body.innerText.includes('Sign in to Korvel'); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot login ' + JSON.stringify({});
    })();
  )JS"}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "web"},
                 {"always", true},
                 {"fault", {{"status", 503}, {"action", "desktop_enroll"}}}});
  ASSERT_TRUE(signal_go(dir_.path()));
  ASSERT_TRUE(probe_shot("login").is_object()) << err_tail();
  stop();
  int refused_cleanups = 0;
  for (const auto& r : cloud.requests("web"))
    refused_cleanups += r.value("method", "") == "DELETE" && r.value("status", 0) == 503;
  ASSERT_EQ(refused_cleanups, 1) << cloud.requests("web").dump();

  cloud.control("DELETE", "/__fake/faults");
  const std::string again = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(again.empty());
  fs::remove_all(probe());
  fs::create_directories(probe());
  const std::string chat = std::string(kShownMessages) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      let form = null;
      for (let i = 0; i < 300 && !(form = document.querySelector('form.composer')); i++) await pause();
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      const failed = () => shown().some(m => m.includes('Not sent'));
      for (let i = 0; i < 900 && !done() && !failed(); i++) await pause();
      for (let i = 0; i < 100 && !failed() && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(again, chat, Driver::Run, Program::AppCopy);
  expect_answered_and_stored(probe_shot("answered"));
  stop();
}

// A quit while a sign-out waits for a cloud that does not answer: the window
// had the session, and quitting (by the menu's Ctrl+Q, the tray's Quit or
// SIGTERM, as at a logoff) must not keep it. The program ends by itself, and
// the next start is signed out: none of its reads of the user carries the
// session cookie. A crash (SIGKILL) leaves the clearing to the next start,
// which does it before its first page.
class DesktopSignOutQuit : public DesktopDisplay,
                           public ::testing::WithParamInterface<const char*> {};

TEST_P(DesktopSignOutQuit, AQuitDuringASignOutLeavesTheNextStartSignedOut) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/acme/projects/ENG";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kAwaitGo) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !has(/Waiting for Korvel Agent to connect|Runs on this computer/); i++) await pause();
      document.title = 'probe-shot prepared ' + JSON.stringify({});
      if (!await awaitGo()) return;
      document.getElementById('sign-out').click();
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route}};
  start(link, script, Driver::Quit);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();

  std::optional<Stopped> hung(cloud.pid());
  ASSERT_TRUE(signal_go(dir_.path()));
  // The sign-out has begun once the desktop holds its record; the quit comes
  // while it still waits for the cloud.
  const fs::path begun = dir_ / "data" / "dev.korvel.Desktop" / "webview" / "sign-out-begun";
  ASSERT_TRUE(wait_for([&] { return fs::exists(begun); })) << err_tail();
  std::this_thread::sleep_for(1s);
  testing::write_file(probe() / "quit", GetParam());
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); })) << err_tail();
  const bool crashed = std::string(GetParam()) == "kill";
  EXPECT_EQ(file("quit.outcome"), "ended\n") << err_tail();
  std::cerr << "the program ended " << util::trim(file("quit.ms")) << " ms after the quit\n";
  EXPECT_EQ(fs::exists(begun), crashed) << "the quit finishes clearing the web data" << err_tail();
  hung.reset();
  pid_ = -1;

  expect_next_start_signed_out(cloud);
  EXPECT_FALSE(fs::exists(begun)) << "the start finished the sign-out" << err_tail();
}

INSTANTIATE_TEST_SUITE_P(Quit, DesktopSignOutQuit,
                         ::testing::Values("ctrl-q", "tray", "term", "kill"), [](const auto& info) {
                           std::string name = info.param;
                           return name == "ctrl-q" ? std::string("CtrlQ")
                                  : name == "tray" ? std::string("TrayQuit")
                                  : name == "term" ? std::string("Sigterm")
                                                   : std::string("Sigkill");
                         });

// Which file `path` names (0: none). The web view opens a new, empty cookie
// store where the one of a sign-out was removed: what shows that the
// session's store left is that its file is no longer the one there.
ino_t file_at(const fs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// A small file system of its own at `at` (a tmpfs), which fill() fills to
// the last byte; unmounted when it goes.
class SmallDisk {
 public:
  explicit SmallDisk(const fs::path& at) : at_(at) {
    fs::create_directories(at_);
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, "size=4m,mode=0700") == 0;
  }
  ~SmallDisk() {
    if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
  }
  bool mounted() const { return mounted_; }
  // Writes until the disk refuses; true once it has.
  bool fill() const {
    std::ofstream out(at_ / "filler", std::ios::binary);
    const std::string chunk(4096, 'x');
    for (int i = 0; i < 4096 && out; ++i) out.write(chunk.data(), chunk.size()), out.flush();
    return !out;
  }

 private:
  fs::path at_;
  bool mounted_ = false;
};

// The route's page, once the agent shows, waits for the test's go and then
// signs out.
inline constexpr const char* kSignOutOnGo = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !has(/Waiting for Korvel Agent to connect|Runs on this computer/); i++) await pause();
      document.title = 'probe-shot prepared ' + JSON.stringify({});
      if (!await awaitGo()) return;
      document.getElementById('sign-out').click();
    })();
  )JS";

// The login page a sign-out the disk refused lands on records itself as
// "login" once shown.
inline constexpr const char* kRecordTheLoginPage = R"JS(
    (async () => {
      for (let i = 0; i < 900 && !document.body.innerText.includes('Sign in to Korvel'); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot login ' + JSON.stringify({url: location.href});
    })();
  )JS";

// A sign-out on a full disk: the desktop cannot record that it began, so it
// clears the sign-in at once and the page says the server session may stay
// open. A quit in the middle of it (or a crash) leaves the next start signed
// out, on the still full disk.
class DesktopSignOutFullDisk : public DesktopDisplay,
                               public ::testing::WithParamInterface<const char*> {};

TEST_P(DesktopSignOutFullDisk, ASignOutTheDiskCannotRecordStillLeavesTheNextStartSignedOut) {
  const std::string quit = GetParam();
  const fs::path webview = dir_ / "data" / "dev.korvel.Desktop" / "webview";
  SmallDisk disk(webview);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/acme/projects/ENG";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kAwaitGo) + kSignOutOnGo;
  const std::string login = "korvel-app://localhost/login?signed_out=unrecorded";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2_AT", login},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2", kRecordTheLoginPage}};
  start(link, script, Driver::Quit);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  // Signed in: the session is in the cookie store on the small disk.
  const ino_t store = file_at(webview / "cookies.sqlite");
  ASSERT_NE(store, 0u) << err_tail();
  ASSERT_TRUE(disk.fill());

  // Without a quit the cloud answers and the page lands on the login page
  // with its notice; with one, the quit comes while the sign-out waits for a
  // cloud that does not answer.
  std::optional<Stopped> hung;
  if (quit != "none") hung.emplace(cloud.pid());
  ASSERT_TRUE(signal_go(dir_.path()));
  // The sign-in leaves the disk at once, before the sign-out waits on anything.
  ASSERT_TRUE(wait_for([&] { return file_at(webview / "cookies.sqlite") != store; }))
      << err_tail();
  if (quit == "none") {
    nlohmann::json landed = probe_shot("login");
    ASSERT_TRUE(landed.is_object()) << file("nav.log") << err_tail();
    EXPECT_EQ(landed["url"], login);
    const std::string text = landed["page_text"];
    EXPECT_NE(text.find("could not save the sign-out on this computer"), std::string::npos) << text;
    EXPECT_NE(text.find("your session there may still be open"), std::string::npos) << text;
  } else {
    std::this_thread::sleep_for(1s);
  }
  EXPECT_FALSE(fs::exists(webview / "sign-out-begun"));
  testing::write_file(probe() / "quit", quit == "none" ? "term" : quit);
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); })) << err_tail();
  EXPECT_EQ(file("quit.outcome"), "ended\n") << err_tail();
  EXPECT_NE(file("first.err").find("sign-out: it could not be recorded"), std::string::npos)
      << err_tail();
  hung.reset();
  pid_ = -1;

  expect_next_start_signed_out(cloud);
}

INSTANTIATE_TEST_SUITE_P(Quit, DesktopSignOutFullDisk, ::testing::Values("none", "term", "kill"),
                         [](const auto& info) {
                           std::string name = info.param;
                           return name == "none"   ? std::string("NoQuit")
                                  : name == "term" ? std::string("Sigterm")
                                                   : std::string("Sigkill");
                         });

// A sign-out on a full disk, then room on the disk again and a new sign-in
// in the same run: the old session went with the cookie store's files and
// the cleared web data, so the new sign-in is the user's own, and a quit
// keeps it. The next start is signed in without a new exchange.
TEST_F(DesktopDisplay, ASignInAfterASignOutTheDiskRefusedOutlivesAQuit) {
  const fs::path webview = dir_ / "data" / "dev.korvel.Desktop" / "webview";
  SmallDisk disk(webview);
  if (!disk.mounted()) GTEST_SKIP() << "mounting a tmpfs needs CAP_SYS_ADMIN";
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/acme/projects/ENG";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string login = "korvel-app://localhost/login?signed_out=unrecorded";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2_AT", login},
          {"KORVEL_DESKTOP_PROBE_SCRIPT2", kRecordTheLoginPage}};
  start(link, std::string(kAwaitGo) + kSignOutOnGo, Driver::Quit);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  const ino_t store = file_at(webview / "cookies.sqlite");
  ASSERT_NE(store, 0u) << err_tail();
  ASSERT_TRUE(disk.fill());
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json landed = probe_shot("login");
  ASSERT_TRUE(landed.is_object()) << file("nav.log") << err_tail();
  ASSERT_EQ(landed["url"], login);
  ASSERT_NE(file("first.err").find("sign-out: it could not be recorded"), std::string::npos)
      << err_tail();
  ASSERT_TRUE(wait_for([&] { return file_at(webview / "cookies.sqlite") != store; }))
      << err_tail();

  fs::remove(webview / "filler");
  cloud.control("DELETE", "/__fake/requests");
  const std::string again = sign_in_link(cloud, route);
  ASSERT_FALSE(again.empty());
  forward_link(again);
  ASSERT_TRUE(wait_for([&] { return hand_off_requests(cloud).signed_in_reads > 0; }))
      << file("second.err") << err_tail() << cloud.requests("web").dump();
  testing::write_file(probe() / "quit", "term");
  ASSERT_TRUE(wait_for([&] { return !file("first.rc").empty(); })) << err_tail();
  EXPECT_EQ(file("quit.outcome"), "ended\n") << err_tail();
  pid_ = -1;

  cloud.control("DELETE", "/__fake/requests");
  fs::remove_all(probe());
  fs::create_directories(probe());
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start();
  EXPECT_TRUE(wait_for([&] { return hand_off_requests(cloud).signed_in_reads > 0; }))
      << err_tail() << cloud.requests("web").dump();
  stop();
  EXPECT_TRUE(hand_off_requests(cloud).exchanges.empty()) << cloud.requests("web").dump();
}

}  // namespace
}  // namespace korvel::desktop
