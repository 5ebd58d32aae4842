// The real korvel_desktop on a virtual display with its own session bus: the
// window and its page, the navigation guard, the page API's replies, and a
// second launch forwarding a deep link to the first.
#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "desktop/src/chat/history_commands.h"
#include "desktop/src/managed_runner/managed_paths.h"
#include "oss/korvel-ipc/client.h"
#include "testing/fake_cloud/fake_cloud_process.h"
#include "testing/support/program_start.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

bool on_path(const char* program) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    auto colon = rest.find(':');
    fs::path dir(std::string(rest.substr(0, colon)));
    if (access((dir / program).c_str(), X_OK) == 0) return true;
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
  }
  return false;
}

// Starts the first copy, waits for its first page, optionally launches a
// second copy with one argument, and keeps the first running until the test
// creates the stop file (each wait bounded).
// KORVEL_TEST_NO_BUS: "both" copies, or the "first" only, find no session bus.
constexpr const char* kRunScript = R"SH(
KD="$1"; PROBE="$2"; LINK="$3"; WIN="$4"; BUS="$DBUS_SESSION_BUS_ADDRESS"
if [ -n "$KORVEL_TEST_NO_BUS" ]; then export DBUS_SESSION_BUS_ADDRESS="unix:path=$PROBE/no-bus"; fi
"$KD" 2> "$PROBE/first.err" & first=$!
echo $first > "$PROBE/first.pid"
i=0
while [ ! -s "$PROBE/dom.json" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
"$WIN" state Korvel > "$PROBE/window.part" 2>&1; mv "$PROBE/window.part" "$PROBE/window.txt"
if [ -n "$KORVEL_TEST_GO" ]; then
  i=0
  while [ ! -e "$KORVEL_TEST_GO" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
fi
if [ "$KORVEL_TEST_NO_BUS" = first ]; then export DBUS_SESSION_BUS_ADDRESS="$BUS"; fi
if [ -n "$LINK" ]; then
  "$KD" "$LINK" 2> "$PROBE/second.err"; echo $? > "$PROBE/second.rc"
fi
if [ -n "$KORVEL_TEST_CTRL_Q" ]; then "$WIN" ctrl-q Korvel > "$PROBE/keys.err" 2>&1; fi
if [ -n "$KORVEL_TEST_HOME_GO" ]; then
  i=0
  while [ ! -e "$KORVEL_TEST_HOME_GO" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
  "$WIN" alt-home Korvel > "$PROBE/keys.err" 2>&1
fi
i=0
while [ ! -e "$PROBE/stop" ] && kill -0 $first 2>/dev/null && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
kill $first 2>/dev/null; wait $first; echo $? > "$PROBE/first.rc"
)SH";

// Starts our StatusNotifier watcher/host, then the program, and waits for the
// program to end by itself (the host clicks "Quit Korvel") or for the stop file.
constexpr const char* kTrayScript = R"SH(
KD="$1"; PROBE="$2"; HOST="$3"
"$HOST" "$PROBE/tray.json" quit & host=$!
i=0
while [ ! -e "$PROBE/tray.json.ready" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
"$KD" 2> "$PROBE/first.err" & first=$!
i=0
while kill -0 $first 2>/dev/null && [ ! -e "$PROBE/stop" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
kill $first 2>/dev/null; wait $first; echo $? > "$PROBE/first.rc"
kill $host
)SH";

// With our host clicking on request: once the tray is read and the page is
// loaded, closes the window as a window manager would, then clicks "Show
// Korvel", recording the window's state after each step (each wait bounded).
constexpr const char* kTrayShowScript = R"SH(
KD="$1"; PROBE="$2"; HOST="$3"; WIN="$4"
"$HOST" "$PROBE/tray.json" on-request & host=$!
i=0
while [ ! -e "$PROBE/tray.json.ready" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
"$KD" 2> "$PROBE/first.err" & first=$!
i=0
while { [ ! -s "$PROBE/tray.json" ] || [ ! -s "$PROBE/dom.json" ]; } && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
"$WIN" state Korvel > "$PROBE/window.opened" 2>&1
"$WIN" close Korvel
i=0
while ! "$WIN" state Korvel 2>/dev/null | grep -q unmapped && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
"$WIN" state Korvel > "$PROBE/window.closed" 2>&1
kill -0 $first 2>/dev/null && echo running > "$PROBE/after-close"
echo "${KORVEL_TEST_SHOW:-Show Korvel}" > "$PROBE/tray.json.click"
i=0
while ! "$WIN" state Korvel 2>/dev/null | grep -q viewable && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
"$WIN" state Korvel > "$PROBE/window.shown" 2>&1
i=0
while [ ! -e "$PROBE/stop" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
kill $first; wait $first; echo $? > "$PROBE/first.rc"
kill $host
)SH";

// Starts the program, waits until its managed daemon has written its pid, then
// sends the program SIGTERM and records how it ended (each wait bounded).
constexpr const char* kSignalScript = R"SH(
KD="$1"; PROBE="$2"
"$KD" 2> "$PROBE/first.err" & first=$!
i=0
while [ ! -s "$PROBE/daemon.pid" ] && kill -0 $first 2>/dev/null && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
kill -TERM $first; wait $first; echo $? > "$PROBE/first.rc"
)SH";

// A stand-in for the shipped `korvel` beside the program: its rebind succeeds
// and its daemon records its pid and runs until it is ended.
constexpr const char* kFakeRunner = R"SH(#!/bin/sh
case "$1" in
  __managed) exit 0 ;;
  __run)
    echo $$ > "$KORVEL_DESKTOP_PROBE_DIR/daemon.part"
    mv "$KORVEL_DESKTOP_PROBE_DIR/daemon.part" "$KORVEL_DESKTOP_PROBE_DIR/daemon.pid"
    exec sleep 600 ;;
esac
exit 2
)SH";

// The fake Codex app server's part in the chat: one turn answering "Hi there".
constexpr const char* kCodexTurn = R"(ignore_sigterm
expect initialize {"result":{"userAgent":"fake"}}
expect initialized
expect thread/start {"result":{"thread":{"id":"th-1"}}}
expect turn/start {"result":{"turn":{"id":"t1"}}}
emit {"jsonrpc":"2.0","method":"item/agentMessage/delta","params":{"itemId":"m1","delta":"Hi there"}}
emit {"jsonrpc":"2.0","method":"item/completed","params":{"item":{"type":"agentMessage","id":"m1","text":"Hi there"}}}
emit {"jsonrpc":"2.0","method":"turn/completed","params":{"conclusion":"success"}}
hang
)";

class DesktopDisplay : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!on_path("xvfb-run") || !on_path("dbus-run-session")) {
      if (std::getenv("CI") != nullptr)
        FAIL() << "xvfb-run and dbus-run-session are required (scripts/setup)";
      GTEST_SKIP() << "xvfb-run or dbus-run-session is not installed";
    }
    fs::create_directories(probe());
    testing::write_file(dir_ / "run.sh", kRunScript);
    testing::write_file(dir_ / "tray.sh", kTrayScript);
    testing::write_file(dir_ / "tray-show.sh", kTrayShowScript);
    testing::write_file(dir_ / "signal.sh", kSignalScript);
    // One virtual display at a time across test processes: xvfb-run's choice
    // of a free display number races when two start together. Not inherited:
    // a child that outlives a killed test run would hold the lock for good.
    lock_fd_ = open((fs::temp_directory_path() / "korvel-desktop-display-tests.lock").c_str(),
                    O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock_fd_ >= 0) flock(lock_fd_, LOCK_EX);
  }

  void TearDown() override {
    if (pid_ > 0) stop();
    if (lock_fd_ >= 0) close(lock_fd_);
  }

  fs::path probe() const { return dir_ / "probe"; }
  // Where the signal test's program lies: its resources (bin/korvel) are
  // looked up beside it.
  fs::path app_dir() const { return dir_ / "app"; }
  std::string file(const char* name) const { return testing::read_file(probe() / name); }
  // The end of the first program's standard error (a sanitizer report or an
  // early exit shows there), for a failure message.
  std::string err_tail() const {
    std::string text = file("first.err");
    constexpr std::size_t kTail = 8000;
    auto tail = [](const std::string& t) {
      return t.size() > kTail ? t.substr(t.size() - kTail) : t;
    };
    std::string out = "\n--- first.err (tail) ---\n" + tail(text);
    // The managed daemons' own logs, where a lost turn shows.
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir_.path(), ec); !ec && it != fs::end(it);
         it.increment(ec)) {
      if (it->path().filename() == "desktop-daemon.log")
        out +=
            "\n--- " + it->path().string() + " (tail) ---\n" + tail(testing::read_file(it->path()));
    }
    return out;
  }

  // Which script drives the program: a plain run (with an optional second
  // launch), the tray host clicking "Quit Korvel", the close-then-show steps,
  // or SIGTERM once the program's managed daemon runs (the program is then
  // the probe build's copy in app_dir(), beside a stand-in `korvel`).
  enum class Driver { Run, TrayQuit, TrayShow, Signal };
  // The display tests' build, which records its pages in probe(), or the
  // shipped program, which must ignore the probe variables.
  // AppCopy: the probe build's copy in app_dir() (see copy_probe_into_app_dir).
  enum class Program { Probe, Shipped, AppCopy };

  // The probe build's own copy in app_dir() (a hard link where the file system
  // allows), so that the `korvel` and engine it starts are the ones in app_dir()/bin.
  void copy_probe_into_app_dir() {
    fs::create_directories(app_dir() / "bin");
    std::error_code ec;
    fs::create_hard_link(KORVEL_DESKTOP_PROBE_BINARY, app_dir() / "korvel_desktop_probe", ec);
    if (ec) fs::copy_file(KORVEL_DESKTOP_PROBE_BINARY, app_dir() / "korvel_desktop_probe");
    // The web process's part of the navigation guard lies beside the program.
    fs::create_directory_symlink(
        fs::path(KORVEL_DESKTOP_PROBE_BINARY).parent_path() / "web-process",
        app_dir() / "web-process");
  }

  // The probe build's copy in app_dir() beside the real `korvel` and the fake
  // Codex, whose one turn answers "Hi there".
  void with_agent() {
    copy_probe_into_app_dir();
    fs::create_symlink(KORVEL_BINARY, app_dir() / "bin" / "korvel");
    fs::create_symlink(FAKE_CODEX, app_dir() / "bin" / "korvel-agent-engine");
    testing::write_file(app_dir() / "bin" / "script", kCodexTurn);
  }

  // For a person to look at (KORVEL_TEST_KEEP_SHOTS names a folder): the
  // picture of the record `name` that probe_shot() waited for.
  void keep_shot(const std::string& name, const std::string& as) {
    const char* keep = std::getenv("KORVEL_TEST_KEEP_SHOTS");
    if (keep == nullptr) return;
    const fs::path shot = probe() / ("shot-" + name + ".png");
    if (wait_for([&] { return fs::exists(shot); }))
      fs::copy_file(shot, fs::path(keep) / as, fs::copy_options::overwrite_existing);
  }

  // Waits for the page record a probe script asked for with the title
  // "probe-shot <name> <json>"; returns that JSON (null when none came).
  nlohmann::json probe_shot(const std::string& name) {
    const std::string prefix = "probe-shot " + name + " ";
    nlohmann::json out;
    wait_for([&] {
      std::istringstream lines(file("doms.jsonl"));
      for (std::string line; std::getline(lines, line);) {
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded() || !j.value("title", "").starts_with(prefix)) continue;
        out = nlohmann::json::parse(j.value("title", "").substr(prefix.size()), nullptr, false);
        if (out.is_discarded()) out = nlohmann::json();
        out["page_text"] = j.value("text", "");
        return true;
      }
      return false;
    });
    return out;
  }

  void start(const std::string& link = "", const std::string& script = "",
             Driver driver = Driver::Run, Program program = Program::Probe) {
    testing::ProgramStart s;
    s.own_group = true;
    s.set_env = {{"KORVEL_DESKTOP_PROBE_DIR", probe().string()},
                 {"WEBKIT_DISABLE_COMPOSITING_MODE", "1"}};
    if (!script.empty()) s.set_env.emplace_back("KORVEL_DESKTOP_PROBE_SCRIPT", script);
    s.set_env.insert(s.set_env.end(), env_.begin(), env_.end());
    // Under the sanitizer build: GTK and WebKit keep their singletons to the
    // end of the process by design, which the leak check would count.
    std::string asan = std::getenv("ASAN_OPTIONS") ? std::getenv("ASAN_OPTIONS") : "";
    s.set_env.emplace_back("ASAN_OPTIONS",
                           (asan.empty() ? "" : asan + ":").append("detect_leaks=0"));
    s.set_env.emplace_back("XDG_DATA_HOME", (dir_ / "data").string());
    s.set_env.emplace_back("XDG_CONFIG_HOME", (dir_ / "config").string());
    s.set_env.emplace_back("XDG_CACHE_HOME", (dir_ / "cache").string());
    s.set_env.emplace_back("HOME", dir_.path().string());
    s.unset_env = {"DISPLAY", "DBUS_SESSION_BUS_ADDRESS"};
    const char* name = driver == Driver::Run        ? "run.sh"
                       : driver == Driver::TrayQuit ? "tray.sh"
                       : driver == Driver::Signal   ? "signal.sh"
                                                    : "tray-show.sh";
    std::string binary = driver == Driver::Signal || program == Program::AppCopy
                             ? (app_dir() / "korvel_desktop_probe").string()
                         : program == Program::Probe ? KORVEL_DESKTOP_PROBE_BINARY
                                                     : KORVEL_DESKTOP_BINARY;
    std::string third = driver == Driver::Run ? link : std::string(FAKE_TRAY_HOST);
    s.argv = {"dbus-run-session",
              "--",
              "xvfb-run",
              "-a",
              "-s",
              "-screen 0 1600x1000x24",
              "sh",
              (dir_ / name).string(),
              binary,
              probe().string(),
              third,
              WINDOW_TOOL};
    pid_ = testing::start_program(s);
  }

  // Polls until `ready` holds (at most 90 s); the page's first load under a
  // loaded machine takes a few seconds.
  bool wait_for(const std::function<bool()>& ready) {
    for (auto deadline = std::chrono::steady_clock::now() + 90s;
         std::chrono::steady_clock::now() < deadline;) {
      if (ready()) return true;
      int status = 0;
      if (pid_ > 0 && waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return ready();
      }
      std::this_thread::sleep_for(100ms);
    }
    return false;
  }

  std::optional<nlohmann::json> dom() const {
    std::string text = file("dom.json");
    auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded()) return std::nullopt;
    return j;
  }

  bool dom_at(const std::string& url) const {
    auto d = dom();
    return d && d->value("url", "") == url;
  }

  // Runs `script` in the first page; the script ends by going to
  // "/result?r=" and its JSON, which this returns (null when none came).
  nlohmann::json page_result(const std::string& script) {
    start("", script);
    const bool came = wait_for([&] {
      auto d = dom();
      return d && d->value("url", "").starts_with("korvel-app://localhost/result?r=");
    });
    EXPECT_TRUE(came) << file("first.err") << file("nav.log");
    if (!came) return nullptr;
    std::string url = (*dom())["url"];
    std::string encoded = url.substr(url.find("?r=") + 3);
    gchar* raw = g_uri_unescape_string(encoded.c_str(), nullptr);
    if (raw == nullptr) return nullptr;
    auto results = nlohmann::json::parse(raw, nullptr, false);
    g_free(raw);
    return results.is_discarded() ? nlohmann::json() : results;
  }

  // Asks the run script to end the first copy, then reaps it (bounded).
  void stop() {
    testing::write_file(probe() / "stop", "");
    for (int i = 0; i < 300 && pid_ > 0; ++i) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_)
        pid_ = -1;
      else
        std::this_thread::sleep_for(100ms);
    }
    if (pid_ > 0) {
      kill(-pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;  // more of the program's environment
  pid_t pid_ = -1;
  int lock_fd_ = -1;
};

TEST_F(DesktopDisplay, OpensTheMainWindowOnTheEmbeddedPage) {
  // The generic data folder an earlier build left: it is moved to the folder
  // named by the program's identifier, and the move is logged.
  testing::write_file(dir_ / "data" / "desktop" / "managed" / "device-id", "id-from-before\n");
  testing::write_file(dir_ / "data" / "desktop" / "desktop.lock", "");
  start();
  ASSERT_TRUE(wait_for([&] {
    return dom_at("korvel-app://localhost/index.html") && fs::exists(probe() / "shot.png") &&
           !file("window.txt").empty();
  })) << file("first.err")
      << file("nav.log");
  nlohmann::json d = *dom();
  EXPECT_EQ(d["title"], "Korvel");
  EXPECT_FALSE(d["text"].get<std::string>().empty());
  EXPECT_EQ(d["native"], "https://api.korvel.dev");
  EXPECT_EQ(d["api"], "object");

  GError* error = nullptr;
  GdkPixbuf* shot = gdk_pixbuf_new_from_file((probe() / "shot.png").c_str(), &error);
  ASSERT_NE(shot, nullptr) << (error ? error->message : "");
  EXPECT_EQ(gdk_pixbuf_get_width(shot), 1400);
  // The picture is the page only; the window around it has the full size.
  EXPECT_EQ(file("window.txt"), "1400x900 viewable\n");
  // The picture shows the page: its bottom-right corner has the colour the
  // page paints there.
  int x = d["corner"]["x"], y = d["corner"]["y"];
  unsigned r = 0, g = 0, b = 0;
  ASSERT_EQ(
      std::sscanf(d["corner"]["color"].get<std::string>().c_str(), "rgb(%u, %u, %u)", &r, &g, &b),
      3)
      << d.dump();
  ASSERT_LT(x, gdk_pixbuf_get_width(shot));
  ASSERT_LT(y, gdk_pixbuf_get_height(shot));
  const guchar* px = gdk_pixbuf_get_pixels(shot) + y * gdk_pixbuf_get_rowstride(shot) +
                     x * gdk_pixbuf_get_n_channels(shot);
  EXPECT_NEAR(px[0], r, 3) << d.dump();
  EXPECT_NEAR(px[1], g, 3);
  EXPECT_NEAR(px[2], b, 3);
  g_object_unref(shot);

  stop();
  EXPECT_NE(
      file("first.err").find("Korvel: mode=bundled server target https://app.korvel.dev (oss-sha "),
      std::string::npos);
  EXPECT_NE(file("first.err")
                .find("app: moved the app data folder " + (dir_ / "data" / "desktop").string() +
                      " to " + (dir_ / "data" / "dev.korvel.Desktop").string()),
            std::string::npos)
      << file("first.err");
  EXPECT_FALSE(fs::exists(dir_ / "data" / "desktop"));
  EXPECT_EQ(testing::read_file(dir_ / "data" / "dev.korvel.Desktop" / "managed" / "device-id"),
            "id-from-before\n");
  EXPECT_TRUE(fs::exists(dir_ / "data" / "dev.korvel.Desktop" / "desktop.lock"));
  std::string entry = testing::read_file(dir_ / "data" / "applications" / "korvel-desktop.desktop");
  EXPECT_NE(entry.find("MimeType=x-scheme-handler/korvel;"), std::string::npos) << entry;
  EXPECT_NE(entry.find(KORVEL_DESKTOP_PROBE_BINARY), std::string::npos) << entry;
  EXPECT_NE(testing::read_file(dir_ / "config" / "mimeapps.list")
                .find("x-scheme-handler/korvel=korvel-desktop.desktop"),
            std::string::npos);
}

// The probe build with a probe folder that is not there: each record it
// cannot write is one line, and the program runs on (no exception crosses
// WebKit's callbacks).
TEST_F(DesktopDisplay, TheProbeBuildRunsOnWhenItsProbeFolderIsMissing) {
  const fs::path gone = dir_ / "gone";
  env_ = {{"KORVEL_DESKTOP_PROBE_DIR", gone.string()}};
  start();
  const std::string line = "probe: writing " + (gone / "dom.json").string() + ": ";
  ASSERT_TRUE(wait_for([&] { return file("first.err").find(line) != std::string::npos; }))
      << err_tail();
  // The run script goes on once it sees a page record; the program still runs.
  testing::write_file(probe() / "dom.json", "{}");
  ASSERT_TRUE(wait_for([&] { return !file("window.txt").empty(); })) << err_tail();
  EXPECT_EQ(file("window.txt"), "1400x900 viewable\n") << err_tail();
  stop();
  EXPECT_EQ(file("first.rc"), "0\n") << err_tail();
  EXPECT_FALSE(fs::exists(gone));
}

TEST_F(DesktopDisplay, NavigationGuardBouncesServerPagesToTheBundle) {
  struct Case {
    std::string to, bounced;
  };
  const Case cases[] = {
      {"https://app.korvel.dev/projects/7?tab=runs#top",
       "korvel-app://localhost/projects/7?tab=runs#top"},
      {"https://APP.korvel.dev:443/", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.to);
    fs::remove_all(probe());
    fs::create_directories(probe());
    start("", "location.href = '" + c.to + "';");
    // The bounced page is the single page: an unknown path and "/" both get it.
    ASSERT_TRUE(wait_for([&] { return dom_at(c.bounced); }))
        << file("first.err") << file("nav.log");
    // The page's own scripts are static markup (its text may change as they run).
    nlohmann::json start_scripts;
    std::istringstream loads(file("doms.jsonl"));
    for (std::string line; std::getline(loads, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded() && j.value("url", "") == "korvel-app://localhost/index.html")
        start_scripts = j["scripts"];
    }
    EXPECT_FALSE(start_scripts.empty()) << file("doms.jsonl");
    EXPECT_EQ((*dom())["scripts"], start_scripts);
    EXPECT_EQ((*dom())["title"], "Korvel");
    stop();
    EXPECT_NE(file("first.err").find("nav: blocked server host navigation to "), std::string::npos)
        << file("first.err");
    EXPECT_EQ(file("nav.log").find("loaded https://app.korvel.dev"), std::string::npos)
        << file("nav.log");
  }
}

// With a server that answers, a page's navigation to one of its pages is
// judged before its request: the server sees no request for the page, the
// blocked line is written and the window lands on the bundle.
TEST_F(DesktopDisplay, ANavigationToAReachableServerPageNeverReachesTheServer) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  struct Case {
    std::string path, bounced;
  };
  const Case cases[] = {
      {"/projects/7?tab=runs#top", "korvel-app://localhost/projects/7?tab=runs#top"},
      {"/", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(probe());
    fs::create_directories(probe());
    cloud.control("DELETE", "/__fake/requests");
    start("", "location.href = '" + cloud.url() + c.path + "';");
    ASSERT_TRUE(wait_for([&] { return dom_at(c.bounced); })) << file("nav.log") << err_tail();
    stop();
    const std::string page = c.path.substr(0, c.path.find_first_of("?#"));
    nlohmann::json seen = cloud.control("GET", "/__fake/requests");
    ASSERT_TRUE(seen.is_array()) << seen.dump();
    for (const auto& r : seen) EXPECT_NE(r.value("path", ""), page) << seen.dump();
    EXPECT_NE(file("first.err")
                  .find("nav: blocked server host navigation to " + cloud.url() + c.path +
                        ", bouncing to bundle"),
              std::string::npos)
        << file("first.err");
  }
}

TEST_F(DesktopDisplay, PageApiRepliesAndTheAccessPolicyRefuses) {
  // Each call's outcome, carried back in the address of a page of the bundle.
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    const calls = [
      k.invoke('plugin:opener|open_url', {url: 'https://example.com'}),
      k.invoke('open_in_browser', {url: 'mailto:someone@example.com'}),
      k.invoke('open_in_browser', {}),
      k.invoke('Open_in_browser', {url: 'https://example.com'}),
      k.invoke('plugin:event|listen', {event: 'x'}),
      k.invoke('desktop_api_cancel', {id: 'not-in-flight'}),
      k.invoke('chat_list_sessions', {}),
    ];
    Promise.allSettled(calls).then(results => {
      const out = results.map(r => r.status === 'fulfilled' ? {ok: r.value} : {err: r.reason});
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    });
  )JS";
  nlohmann::json results = page_result(script);
  ASSERT_EQ(results.size(), 7u) << results.dump();
  EXPECT_EQ(results[0],
            nlohmann::json({{"err", "Command plugin:opener|open_url not allowed by ACL"}}));
  EXPECT_EQ(results[1], nlohmann::json({{"err", "scheme not allowed: mailto"}}));
  EXPECT_EQ(results[2],
            nlohmann::json({{"err",
                             "invalid args `url` for command `open_in_browser`: command "
                             "open_in_browser missing required key url"}}));
  EXPECT_EQ(results[3], nlohmann::json({{"err", "Command Open_in_browser not found"}}));
  EXPECT_TRUE(results[4].contains("ok") && results[4]["ok"].is_number_unsigned())
      << results[4].dump();
  // The other areas' commands are in the table of the running program.
  EXPECT_EQ(results[5], nlohmann::json({{"ok", nullptr}}));
  EXPECT_EQ(results[6],
            nlohmann::json({{"err",
                             "invalid args `account` for command `chat_list_sessions`: command "
                             "chat_list_sessions missing required key account"}}));
}

// Replies reach the page with their members in the order the records are
// written in, not re-sorted on the way: what the page's own JSON sees.
TEST_F(DesktopDisplay, CommandRepliesReachThePageInTheirWrittenMemberOrder) {
  const std::string script = R"JS(
    const k = window.__KORVEL__;
    (async () => {
      const out = {};
      out.paths = Object.keys(await k.invoke('managed_paths', {}));
      out.session = Object.keys(await k.invoke('chat_create_session',
          {account: 'order', session: {workspace: 'ws', project: 'p'}}));
      out.listed = (await k.invoke('chat_list_sessions', {account: 'order'})).map(Object.keys);
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch(e => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  EXPECT_EQ(r["paths"], nlohmann::json::array({"root", "config_dir", "data_dir", "codex_home",
                                               "runtime_dir", "model_token_file", "workdirs",
                                               "chat_dir", "engine", "runner", "bin_dir"}))
      << r.dump();
  const nlohmann::json session =
      nlohmann::json::array({"id", "title", "workspace", "project", "working_dir", "engine_version",
                             "engine_thread_id", "created_at", "updated_at"});
  EXPECT_EQ(r["session"], session) << r.dump();
  EXPECT_EQ(r["listed"], nlohmann::json::array({session})) << r.dump();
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

}  // namespace
}  // namespace korvel::desktop

namespace korvel::desktop {
namespace {

// How many lines of `text` are `wanted`, or start with it when `prefix`.
int count_lines(const std::string& text, const std::string& wanted, bool prefix = false) {
  int n = 0;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);)
    n += prefix ? line.starts_with(wanted) : line == wanted;
  return n;
}

// The requests the fake cloud took on the hand-off's exchange, and on the
// session user's path with a session cookie (the landed page's own check).
struct HandOffRequests {
  std::vector<int> exchanges;  // their statuses
  int signed_in_reads = 0;
};

HandOffRequests hand_off_requests(const korvel::testing::FakeCloudProcess& cloud) {
  HandOffRequests out;
  nlohmann::json all = cloud.requests("web");
  if (!all.is_array()) return out;
  for (const auto& r : all) {
    std::string path = r.value("path", "");
    if (path == "/api/auth/desktop-exchange/") out.exchanges.push_back(r.value("status", 0));
    if (path != "/api/users/me/") continue;
    for (const auto& h : r["headers"])
      if (g_ascii_strcasecmp(h[0].get<std::string>().c_str(), "cookie") == 0 &&
          h[1].get<std::string>().find("korvel_session=ws_") != std::string::npos)
        ++out.signed_in_reads;
  }
  return out;
}

TEST_F(DesktopDisplay, SignInHandOffSpendsItsCodeOnceAndLoadsTheReturnPageOnce) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  struct Case {
    std::string return_to, landed;
  };
  const Case cases[] = {
      {"/acme?tab=runs", "korvel-app://localhost/acme?tab=runs"},
      {"", "korvel-app://localhost/"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.return_to);
    fs::remove_all(probe());
    fs::create_directories(probe());
    // A fresh web view store: the cookie the last row's exchange set carries an
    // expiry, so it would sign this row's first page in before the hand-off.
    fs::remove_all(dir_ / "data");
    cloud.control("DELETE", "/__fake/requests");
    nlohmann::json issued = cloud.control("POST", "/__fake/sign-in-codes",
                                          {{"state", "st-1"}, {"return_to", c.return_to}});
    ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
    env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
    start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
    // The page the cloud sent the user back to, under the app origin, reads the
    // session user with the cookie the exchange set.
    ASSERT_TRUE(wait_for([&] {
      return count_lines(file("nav.log"), "loaded " + c.landed) > 0 &&
             hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
    })) << file("first.err")
        << file("nav.log") << cloud.requests("web").dump();
    stop();
    const std::string nav = file("nav.log");
    EXPECT_EQ(count_lines(nav, "loaded " + c.landed), 1) << nav << file("first.err");
    EXPECT_EQ(count_lines(nav, "loaded " + cloud.url(), true), 0) << nav;
    // The landed page ran once: one check of the session user.
    EXPECT_EQ(hand_off_requests(cloud).signed_in_reads, 1) << nav;
    EXPECT_EQ(hand_off_requests(cloud).exchanges, std::vector<int>{302}) << nav;
    EXPECT_EQ(file("first.err").find("invalid_grant"), std::string::npos) << file("first.err");
    // The exchange's redirect back is the sign-in's own, not a blocked navigation.
    EXPECT_EQ(file("first.err").find("nav: blocked server host navigation"), std::string::npos)
        << file("first.err");
    EXPECT_NE(file("first.err").find("nav: sign-in returns to " + c.landed), std::string::npos)
        << file("first.err");
  }
}

// A sign-in code the cloud refuses (here: one it never issued) shows the
// bundle's sign-in card with what went wrong, never the cloud's JSON; the
// window's Home item (Alt+Home) still takes it to the front end's start.
TEST_F(DesktopDisplay, ARefusedSignInCodeShowsTheSignInCardAndHomeReturnsToTheStart) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const fs::path go = dir_ / "home";
  const std::string card = "korvel-app://localhost/sign-in?error=sign_in_refused&";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_TEST_HOME_GO", go.string()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", card}};
  start("korvel://auth/callback?code=a b&state=x", R"JS(
    (async () => {
      for (let i = 0; i < 900 && !document.body.innerText.includes("Sign-in didn't complete"); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot card ' + JSON.stringify({url: location.href});
    })();
  )JS");
  nlohmann::json shown = probe_shot("card");
  ASSERT_TRUE(shown.is_object()) << file("nav.log") << err_tail();
  EXPECT_TRUE(shown.value("url", "").starts_with(card)) << shown.dump();
  keep_shot("card", "card.png");
  const std::string text = shown["page_text"];
  EXPECT_NE(text.find("did not accept this sign-in link (HTTP 400)"), std::string::npos) << text;
  EXPECT_NE(text.find("Sign in to Korvel"), std::string::npos) << text;
  EXPECT_EQ(text.find("invalid_grant"), std::string::npos) << text;
  // The exchange was asked (once) and answered 400; its answer was never shown.
  EXPECT_EQ(hand_off_requests(cloud).exchanges, std::vector<int>{400});
  EXPECT_EQ(count_lines(file("nav.log"), "loaded " + cloud.url(), true), 0) << file("nav.log");
  testing::write_file(go, "");
  ASSERT_TRUE(wait_for([&] {
    return count_lines(file("nav.log"), "loaded korvel-app://localhost/index.html") == 2;
  })) << file("nav.log")
      << file("keys.err") << err_tail();
  stop();
}

// A sign-in through the hand-off is still there after the program restarts:
// the home page of the second launch reads the session user with the cookie
// the exchange set (the cloud's session cookie carries an expiry, and the web
// view's store keeps such cookies on disk).
TEST_F(DesktopDisplay, ASignInThroughTheHandOffSurvivesARestart) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-1"}, {"return_to", ""}});
  ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
  ASSERT_TRUE(wait_for([&] {
    return hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
  })) << file("first.err")
      << file("nav.log") << cloud.requests("web").dump();
  stop();
  cloud.control("DELETE", "/__fake/requests");
  fs::remove_all(probe());
  fs::create_directories(probe());
  start();
  ASSERT_TRUE(wait_for([&] { return hand_off_requests(cloud).signed_in_reads > 0; }))
      << file("first.err") << file("nav.log") << cloud.requests("web").dump();
  stop();
  EXPECT_TRUE(hand_off_requests(cloud).exchanges.empty()) << cloud.requests("web").dump();
}

// While signed in, a sign-in link the cloud refuses is shown where the user
// lands (the workspace picker) as a notice; a second launch with a URL of
// another scheme is logged, not dropped unseen.
TEST_F(DesktopDisplay, ARefusedSignInLinkWhileSignedInIsShownWhereTheUserLands) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-1"}, {"return_to", ""}});
  ASSERT_TRUE(issued.is_object() && issued.contains("code")) << issued.dump();
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start("korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-1");
  ASSERT_TRUE(wait_for([&] {
    return hand_off_requests(cloud).signed_in_reads > 0 && !file("second.rc").empty();
  })) << err_tail();
  stop();

  struct Case {
    std::string link;
    std::string shown;   // on the page, once it has drawn
    std::string logged;  // in the first copy's standard error
  };
  const Case cases[] = {
      {"korvel://auth/callback?code=spent&state=x", "did not accept this sign-in link (HTTP 400)",
       ""},
      {"javascript:alert(1)", "",
       "deep-link: ignoring a URL of another scheme: \"javascript:alert(1)\""},
      {"https://example.com/x", "",
       "deep-link: ignoring a URL of another scheme: \"https://example.com/x\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.link);
    fs::remove_all(probe());
    fs::create_directories(probe());
    const std::string landed = "korvel-app://localhost/sign-in?error=";
    env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
            {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", landed},
            {"KORVEL_DESKTOP_PROBE_SCRIPT", R"JS(
      (async () => {
        for (let i = 0; i < 900 && !document.body.innerText.includes('Open a workspace'); i++)
          await new Promise(r => setTimeout(r, 100));
        document.title = 'probe-shot landed ' + JSON.stringify({url: location.href});
      })();
    )JS"}};
    start(c.link);
    ASSERT_TRUE(wait_for([&] { return !file("second.rc").empty(); })) << err_tail();
    if (!c.shown.empty()) {
      nlohmann::json shot = probe_shot("landed");
      ASSERT_TRUE(shot.is_object()) << file("nav.log") << err_tail();
      const std::string text = shot["page_text"];
      EXPECT_NE(text.find("Sign-in didn't complete"), std::string::npos) << text;
      EXPECT_NE(text.find(c.shown), std::string::npos) << text;
      EXPECT_NE(text.find("Open a workspace"), std::string::npos) << text;
    }
    if (!c.logged.empty()) {
      EXPECT_TRUE(wait_for([&] { return file("first.err").find(c.logged) != std::string::npos; }))
          << err_tail();
    }
    stop();
  }
}

// What every history.db under `dir` holds: the role and content of each event,
// in order, and how many chat sessions there are.
struct StoredChat {
  std::vector<std::pair<std::string, std::string>> events;
  int sessions = 0;
};
StoredChat stored_chat(const fs::path& dir) {
  StoredChat out;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::end(it);
       it.increment(ec)) {
    if (it->path().filename() != "history.db") continue;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(it->path().c_str(), &db, SQLITE_OPEN_READONLY, nullptr) == SQLITE_OK) {
      sqlite3_stmt* st = nullptr;
      if (sqlite3_prepare_v2(db, "SELECT role, content FROM events ORDER BY seq", -1, &st,
                             nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
          out.events.emplace_back(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)),
                                  reinterpret_cast<const char*>(sqlite3_column_text(st, 1)));
      }
      sqlite3_finalize(st);
      if (sqlite3_prepare_v2(db, "SELECT count(*) FROM sessions", -1, &st, nullptr) == SQLITE_OK &&
          sqlite3_step(st) == SQLITE_ROW)
        out.sessions += sqlite3_column_int(st, 0);
      sqlite3_finalize(st);
    }
    sqlite3_close(db);
  }
  return out;
}

// A chat from the shell's own page: signed in through the hand-off, the page
// prepares the built-in agent (the real `korvel` bootstraps, enrolls and runs
// its daemon against the fake cloud, with the fake Codex as its engine), sends
// a message, shows the answer, and keeps both in history.db. The message goes
// as soon as the composer is drawn, while the page still prepares the agent
// and makes its first chat, or once the agent is prepared.
class DesktopChatDisplay : public DesktopDisplay, public ::testing::WithParamInterface<bool> {};

// The cloud's workspace "acme" with its project ENG, and the deep link that
// signs the window in and returns it to `route`; with `agent`, the probe
// build's copy in app_dir() beside the real `korvel` and the fake Codex
// (whose turn answers "Hi there"). Empty when the cloud refused a step.
std::string sign_in_link(korvel::testing::FakeCloudProcess& cloud, const std::string& route) {
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  cloud.control("POST", "/__fake/projects",
                {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-9"}, {"return_to", route}});
  if (!issued.is_object() || !issued.contains("code")) return "";
  return "korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-9";
}

constexpr const char* kChatRoute = "/acme/projects/ENG/runners/chat/korvel-builtin";

TEST_P(DesktopChatDisplay, ChatFromThePageReachesTheAgentAndIsStoredInHistory) {
  const bool wait_until_prepared = GetParam();
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string chat = kChatRoute;
  const std::string link = sign_in_link(cloud, chat);
  ASSERT_FALSE(link.empty());
  with_agent();

  // Types into the chat's composer, waits for the answer, and reports what the
  // page shows, with the chat frames the shell delivered (for a failure).
  const std::string script = std::string("const waitUntilPrepared = ") +
                             (wait_until_prepared ? "true" : "false") + ";\n" + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const report = (out) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out)); };
      const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
      const frames = [];
      const t0 = Date.now();
      window.__KORVEL__.listen('chat://frame', (e) => frames.push(`${Date.now() - t0} ${e.payload?.result} ${e.payload?.data?.kind ?? ''}`));
      window.__KORVEL__.listen('chat://error', (e) => frames.push(`${Date.now() - t0} error ${JSON.stringify(e.payload)}`));
      try {
        let form = null;
        for (let i = 0; i < 300 && !(form = document.querySelector('form.composer')); i++) await pause();
        if (!form) return report({failed: 'no composer', text: document.body.innerText});
        // Prepared: the notice has moved on from "Preparing".
        const prepared = () => /Waiting for Korvel Agent to connect|Runs on this computer/.test(document.body.innerText);
        if (waitUntilPrepared) {
          for (let i = 0; i < 400 && !prepared(); i++) await pause();
          if (!prepared()) return report({failed: 'never prepared', text: document.body.innerText});
        }
        form = document.querySelector('form.composer');
        form.querySelector('textarea').value = 'hello';
        form.requestSubmit();
        frames.push(`${Date.now() - t0} sent`);
        // Until both sides of the turn are in the list as stored (the user's
        // message is stored once the agent took it; the streamed answer may
        // show first).
        const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there')) && !shown().some(m => m.includes('outgoing'));
        for (let i = 0; i < 400 && !done(); i++) await pause();
        report({messages: shown(), text: document.body.innerText, frames});
      } catch (e) { report({failed: String(e), frames}); }
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + chat}};
  start(link, script, Driver::Run, Program::AppCopy);
  const bool came = wait_for([&] {
    auto d = dom();
    return d && d->value("url", "").starts_with("korvel-app://localhost/result?r=");
  });
  ASSERT_TRUE(came) << err_tail() << file("nav.log");
  std::string url = (*dom())["url"];
  gchar* raw = g_uri_unescape_string(url.substr(url.find("?r=") + 3).c_str(), nullptr);
  ASSERT_NE(raw, nullptr);
  auto shown = nlohmann::json::parse(raw, nullptr, false);
  g_free(raw);
  ASSERT_TRUE(shown.contains("messages")) << shown.dump() << err_tail();
  EXPECT_EQ(shown["messages"],
            nlohmann::json::array({"user: userhello", "assistant: assistantHi there"}))
      << shown.dump() << err_tail();

  // The page kept both sides of the turn in the desktop's chat history, in
  // the one chat it made.
  const fs::path chat_dir = dir_ / "data" / "dev.korvel.Desktop" / "managed" / "chat";
  StoredChat stored;
  for (auto deadline = std::chrono::steady_clock::now() + 30s;
       stored.events.size() < 2 && std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(100ms))
    stored = stored_chat(chat_dir);
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "hello"},
                                                                 {"assistant", "Hi there"}};
  EXPECT_EQ(stored.events, want) << shown.dump() << err_tail();
  EXPECT_EQ(stored.sessions, 1);
  stop();
  // The turn went through the enrolled daemon's engine: the fake Codex got the message.
  const std::string engine = testing::read_file(app_dir() / "bin" / "record");
  EXPECT_NE(engine.find("turn/start"), std::string::npos) << engine << err_tail();
  EXPECT_NE(engine.find("hello"), std::string::npos) << engine;
  int enrollments = 0;
  for (const auto& r : cloud.requests("web"))
    enrollments += r.value("path", "") == "/api/v1/runner/dev-machines/desktop-enroll/" &&
                   r.value("method", "") == "POST" && r.value("status", 0) == 200;
  EXPECT_EQ(enrollments, 1) << cloud.requests("web").dump();
}

INSTANTIATE_TEST_SUITE_P(SendTimes, DesktopChatDisplay, ::testing::Values(false, true),
                         [](const auto& info) {
                           return std::string(info.param ? "OnceTheAgentIsPrepared"
                                                         : "AsSoonAsTheComposerIsDrawn");
                         });

// Stops a process of this test (the fake cloud) with SIGSTOP, as a hung
// server is, and continues it when asked or at the latest when it goes.
class Stopped {
 public:
  explicit Stopped(pid_t pid) : pid_(pid) { ::kill(pid_, SIGSTOP); }
  ~Stopped() { resume(); }
  void resume() {
    if (pid_ > 0) ::kill(pid_, SIGCONT);
    pid_ = -1;
  }

 private:
  pid_t pid_;
};

// With the cloud stopped the start page does not stay blank: once the
// signed-in user cannot be read in time it says the cloud cannot be reached
// and offers to try again, which works once the cloud answers again.
TEST_F(DesktopDisplay, HomeSaysTheCloudCannotBeReachedWhileItHangsAndRetries) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const t0 = Date.now();
      const shot = (name, extra = {}) => { document.title = `probe-shot ${name} ` + JSON.stringify({ms: Date.now() - t0, ...extra}); };
      const has = (text) => document.body.innerText.includes(text);
      for (let i = 0; i < 900 && !has("Korvel can't reach the server"); i++) await pause();
      const button = Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Try again');
      shot('unreachable', {retry: Boolean(button)});
      // Retried until the cloud answers again (the test continues it).
      for (let i = 0; i < 900 && !has('Sign in to Korvel'); i++) {
        const again = Array.from(document.querySelectorAll('button')).find(b => b.textContent === 'Try again' && !b.disabled);
        if (again) again.click();
        await pause();
      }
      shot('answered');
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  Stopped hung(cloud.pid());
  start("", script);
  nlohmann::json unreachable = probe_shot("unreachable");
  ASSERT_TRUE(unreachable.is_object()) << file("nav.log") << err_tail();
  const std::string text = unreachable["page_text"];
  EXPECT_NE(text.find("Korvel can't reach the server"), std::string::npos) << text;
  EXPECT_EQ(unreachable["retry"], true) << text;
  EXPECT_EQ(text.find("Sign in to Korvel"), std::string::npos) << text;
  std::cerr << "unreachable notice after " << unreachable["ms"] << " ms\n";
  keep_shot("unreachable", "unreachable.png");
  hung.resume();
  nlohmann::json answered = probe_shot("answered");
  ASSERT_TRUE(answered.is_object()) << err_tail();
  EXPECT_NE(answered["page_text"].get<std::string>().find("Sign in to Korvel"), std::string::npos)
      << answered.dump();
  stop();
}

// A chat open when the cloud stops: the page's project read says the cloud
// cannot be reached, and a message sent then still reaches the workspace's
// daemon and its agent (the chat's ensure uses the project it already knows).
TEST_F(DesktopDisplay, AChatSendReachesTheDaemonWhileTheCloudHangs) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  with_agent();
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const t0 = Date.now();
      const shot = (name, extra = {}) => { document.title = `probe-shot ${name} ` + JSON.stringify({ms: Date.now() - t0, ...extra}); };
      const has = (re) => re.test(document.body.innerText);
      const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      shot('prepared');
      // The test stops the cloud now; the project read every 5 s then runs
      // into its time limit.
      for (let i = 0; i < 900 && !has(/Korvel can't reach the server/); i++) await pause();
      shot('unreachable');
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      // Until the turn has ended and the list holds both sides of it (the
      // streamed answer alone may show first).
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      for (let i = 0; i < 900 && !done(); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << file("nav.log") << err_tail();
  Stopped hung(cloud.pid());
  nlohmann::json unreachable = probe_shot("unreachable");
  ASSERT_TRUE(unreachable.is_object()) << err_tail();
  keep_shot("unreachable", "chat-unreachable.png");
  // The message reaches the agent through the daemon while the cloud is
  // still stopped.
  const fs::path record = app_dir() / "bin" / "record";
  ASSERT_TRUE(wait_for([&] {
    return testing::read_file(record).find("hello") != std::string::npos;
  })) << testing::read_file(record)
      << err_tail();
  // The answer is shown and both sides kept once the turn ends; the daemon's
  // own reports of the turn go to the cloud, so that end is waited for with
  // the cloud answering again.
  hung.resume();
  nlohmann::json answered = probe_shot("answered");
  EXPECT_EQ(answered["messages"],
            nlohmann::json::array({"user: userhello", "assistant: assistantHi there"}))
      << answered.dump() << err_tail();
  stop();
}

// The page waits for this before its next step: a chat session of the
// account "go-signal" that the test makes once it has set the scene (the
// page asks the desktop, so the wait is bounded by that event).
constexpr const char* kAwaitGo = R"JS(
  const awaitGo = async () => {
    for (let i = 0; i < 900; i++) {
      const s = await window.__KORVEL__.invoke('chat_list_sessions', {account: 'go-signal'});
      if (s.length) return true;
      await new Promise(r => setTimeout(r, 100));
    }
    return false;
  };
)JS";

fs::path chat_dir_of(const fs::path& dir) {
  return dir / "data" / "dev.korvel.Desktop" / "managed" / "chat";
}

bool signal_go(const fs::path& dir) {
  return chat::chat_create_session(
             chat_dir_of(dir), "go-signal",
             chat::NewChatSession{
                 .title = "", .workspace = "w", .project = "p", .engine_version = ""})
      .ok();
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
  // The managed runner is signed out on this computer.
  EXPECT_FALSE(fs::exists(workspace->config_dir / "config.toml"));
  stop();

  // With the cloud answering again, a new start of the desktop is signed out:
  // its reads of the user carry no session cookie.
  hung.reset();
  cloud.control("DELETE", "/__fake/faults");
  cloud.control("DELETE", "/__fake/requests");
  fs::remove_all(probe());
  fs::create_directories(probe());
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()}};
  start("", R"JS(
    (async () => {
      for (let i = 0; i < 900 && !/Sign in to Korvel|Open a workspace/.test(document.body.innerText); i++)
        await new Promise(r => setTimeout(r, 100));
      document.title = 'probe-shot restarted ' + JSON.stringify({});
    })();
  )JS");
  nlohmann::json restarted = probe_shot("restarted");
  ASSERT_TRUE(restarted.is_object()) << err_tail();
  EXPECT_NE(restarted["page_text"].get<std::string>().find("Sign in to Korvel"), std::string::npos)
      << restarted.dump();
  stop();
  EXPECT_EQ(hand_off_requests(cloud).signed_in_reads, 0) << cloud.requests("web").dump();
}

INSTANTIATE_TEST_SUITE_P(Cloud, DesktopSignOutDisplay, ::testing::Values(true, false),
                         [](const auto& info) {
                           return std::string(info.param ? "Stopped" : "Answering503");
                         });

// The shown chat's messages, as "class: text" lines.
constexpr const char* kShownMessages = R"JS(
  const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
)JS";

// A send that fails before it reaches the agent (the cloud does not know the
// workspace) stores nothing and says why in words; "Try again", once the
// workspace exists, stores the message once.
TEST_F(DesktopDisplay, ASendThatFailsBeforeTheAgentIsNotStoredAndItsRetryStoresItOnce) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string route = "/ghost/runners/chat/korvel-builtin";
  const std::string link = sign_in_link(cloud, route);
  ASSERT_FALSE(link.empty());
  with_agent();
  const std::string script = std::string(kShownMessages) + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      let form = null;
      for (let i = 0; i < 300 && !(form = document.querySelector('form.composer')); i++) await pause();
      if (!form) return shot('failed', {text: document.body.innerText});
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      for (let i = 0; i < 900 && !shown().some(m => m.includes('Not sent')); i++) await pause();
      shot('failed', {messages: shown(), composer: document.querySelector('form.composer textarea').value});
      // Tried again until the agent answers (the test adds the workspace).
      for (let i = 0; i < 900 && !shown().some(m => m.startsWith('assistant') && m.includes('Hi there')); i++) {
        const again = Array.from(document.querySelectorAll('ul.messages button')).find(b => b.textContent === 'Try again');
        if (again) again.click();
        await pause();
      }
      for (let i = 0; i < 100 && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", "korvel-app://localhost" + route}};
  start(link, script, Driver::Run, Program::AppCopy);
  nlohmann::json failed = probe_shot("failed");
  ASSERT_TRUE(failed.contains("messages")) << failed.dump() << err_tail();
  EXPECT_EQ(failed["messages"],
            nlohmann::json::array(
                {"user outgoing failed: userhello · Not sent: This workspace was not found on the "
                 "server. Check its name, or ask to be added to it. Try again"}))
      << failed.dump();
  EXPECT_EQ(failed["composer"], "hello");
  EXPECT_EQ(failed["page_text"].get<std::string>().find("workspace_not_found"), std::string::npos)
      << failed.dump();
  EXPECT_TRUE(stored_chat(chat_dir_of(dir_.path())).events.empty());
  keep_shot("failed", "send-not-sent.png");

  cloud.control("POST", "/__fake/workspaces", {{"slug", "ghost"}, {"name", "Ghost"}});
  cloud.control("POST", "/__fake/projects",
                {{"workspace", "ghost"}, {"identifier", "GHO"}, {"name", "Ghost"}});
  nlohmann::json answered = probe_shot("answered");
  EXPECT_EQ(answered["messages"],
            nlohmann::json::array({"user: userhello", "assistant: assistantHi there"}))
      << answered.dump() << err_tail();
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "hello"},
                                                                 {"assistant", "Hi there"}};
  EXPECT_EQ(stored_chat(chat_dir_of(dir_.path())).events, want) << err_tail();
  stop();
}

// With history.db held by another process (this test's), a message shows at
// once as sending and reaches the agent; it is stored once the writer lets go.
TEST_F(DesktopDisplay, AMessageShowsAsSendingAtOnceWhileAnotherProcessHoldsTheHistory) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  with_agent();
  const std::string script = std::string(kAwaitGo) + kShownMessages + R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      const has = (re) => re.test(document.body.innerText);
      for (let i = 0; i < 900 && !(document.querySelector('form.composer') && has(/Waiting for Korvel Agent to connect|Runs on this computer/)); i++) await pause();
      shot('prepared', {});
      if (!await awaitGo()) return;
      const form = document.querySelector('form.composer');
      form.querySelector('textarea').value = 'hello';
      form.requestSubmit();
      shot('sending', {messages: shown()});
      const done = () => shown().includes('user: userhello') && shown().some(m => m.startsWith('assistant') && m.includes('Hi there'));
      for (let i = 0; i < 900 && !done(); i++) await pause();
      for (let i = 0; i < 100 && shown().some(m => m.includes('outgoing')); i++) await pause();
      shot('answered', {messages: shown()});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script, Driver::Run, Program::AppCopy);
  ASSERT_TRUE(probe_shot("prepared").is_object()) << err_tail();
  auto db = chat::open_chat_history(chat_dir_of(dir_.path()), account);
  ASSERT_TRUE(db.ok()) << db.error().message();
  ASSERT_EQ(sqlite3_exec(db->handle(), "BEGIN IMMEDIATE", nullptr, nullptr, nullptr), SQLITE_OK);
  ASSERT_TRUE(signal_go(dir_.path()));
  nlohmann::json sending = probe_shot("sending");
  EXPECT_EQ(sending["messages"],
            nlohmann::json::array({"user outgoing sending: userhello · Sending…"}))
      << sending.dump();
  // The agent has the message while the history is still held.
  const fs::path record = app_dir() / "bin" / "record";
  EXPECT_TRUE(wait_for([&] {
    return testing::read_file(record).find("hello") != std::string::npos;
  })) << err_tail();
  sqlite3_exec(db->handle(), "ROLLBACK", nullptr, nullptr, nullptr);
  nlohmann::json answered = probe_shot("answered");
  EXPECT_EQ(answered["messages"],
            nlohmann::json::array({"user: userhello", "assistant: assistantHi there"}))
      << answered.dump() << err_tail();
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "hello"},
                                                                 {"assistant", "Hi there"}};
  EXPECT_EQ(stored_chat(chat_dir_of(dir_.path())).events, want) << err_tail();
  stop();
}

// A chat of 10,000 messages opens at its newest message, with only the newest
// page read; scrolling to the top reads the page before it, and the message
// that was at the top stays in view.
TEST_F(DesktopDisplay, ALongChatOpensAtItsNewestMessageAndReadsOlderOnesOnScroll) {
  korvel::testing::FakeCloudProcess cloud(KORVEL_FAKE_CLOUD_PROGRAM);
  ASSERT_FALSE(cloud.url().empty());
  const std::string link = sign_in_link(cloud, kChatRoute);
  ASSERT_FALSE(link.empty());
  const std::string account =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "unused"}})["user_id"];
  const fs::path chat_dir = dir_ / "data" / "dev.korvel.Desktop" / "managed" / "chat";
  constexpr int kMessages = 10000;
  {
    auto session = chat::chat_create_session(
        chat_dir, account,
        chat::NewChatSession{
            .title = "", .workspace = "acme", .project = "korvel-builtin", .engine_version = ""});
    ASSERT_TRUE(session.ok()) << session.error().message();
    auto db = chat::open_chat_history(chat_dir, account);
    ASSERT_TRUE(db.ok()) << db.error().message();
    sqlite3* h = db->handle();
    ASSERT_EQ(sqlite3_exec(h, "BEGIN", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_stmt* insert = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(h,
                                 "INSERT INTO events (id, session_id, seq, role, content, "
                                 "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                 -1, &insert, nullptr),
              SQLITE_OK);
    for (int i = 1; i <= kMessages; ++i) {
      const std::string id = "e-" + std::to_string(i), content = "message " + std::to_string(i);
      sqlite3_bind_text(insert, 1, id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_text(insert, 2, session->id.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 3, i);
      sqlite3_bind_text(insert, 4, i % 2 ? "user" : "assistant", -1, SQLITE_STATIC);
      sqlite3_bind_text(insert, 5, content.c_str(), -1, SQLITE_TRANSIENT);
      sqlite3_bind_int64(insert, 6, session->created_at + i);
      ASSERT_EQ(sqlite3_step(insert), SQLITE_DONE) << sqlite3_errmsg(h);
      sqlite3_reset(insert);
    }
    sqlite3_finalize(insert);
    ASSERT_EQ(
        sqlite3_exec(
            h,
            ("UPDATE sessions SET updated_at = updated_at + " + std::to_string(kMessages)).c_str(),
            nullptr, nullptr, nullptr),
        SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(h, "COMMIT", nullptr, nullptr, nullptr), SQLITE_OK);
  }
  const char* script = R"JS(
    (async () => {
      const pause = () => new Promise(r => setTimeout(r, 100));
      const items = () => Array.from(document.querySelectorAll('ul.messages li'));
      const list = () => document.querySelector('ul.messages');
      // What the reader sees: the messages inside the list's box.
      const view = () => {
        const box = list().getBoundingClientRect();
        const seen = items().filter(li => { const r = li.getBoundingClientRect(); return r.bottom > box.top && r.top < box.bottom; });
        return {count: items().length, first: seen[0]?.textContent, last: seen.at(-1)?.textContent,
                atEnd: list().scrollHeight - list().scrollTop - list().clientHeight <= 8};
      };
      const shot = (name, extra) => { document.title = `probe-shot ${name} ` + JSON.stringify(extra); };
      for (let i = 0; i < 900 && items().length === 0; i++) await pause();
      await pause();
      shot('opened', view());
      // Only so that its picture is taken before the list moves.
      await new Promise(r => setTimeout(r, 500));
      const top = items()[0]?.textContent;
      list().scrollTop = 0;
      for (let i = 0; i < 300 && items()[0]?.textContent === top; i++) await pause();
      await pause();
      shot('older', {...view(), scrolledTo: top});
    })();
  )JS";
  env_ = {{"KORVEL_DESKTOP_PROBE_CLOUD", cloud.url()},
          {"KORVEL_DESKTOP_PROBE_SCRIPT_AT", std::string("korvel-app://localhost") + kChatRoute}};
  start(link, script);
  nlohmann::json opened = probe_shot("opened");
  ASSERT_TRUE(opened.is_object()) << file("nav.log") << err_tail();
  EXPECT_EQ(opened["atEnd"], true) << opened.dump();
  EXPECT_EQ(opened["last"], "assistantmessage 10000") << opened.dump();
  EXPECT_EQ(opened["count"], 100) << opened.dump();
  keep_shot("opened", "long-chat.png");
  nlohmann::json older = probe_shot("older");
  ASSERT_TRUE(older.is_object()) << err_tail();
  EXPECT_EQ(older["count"], 200) << older.dump();
  EXPECT_EQ(older["atEnd"], false) << older.dump();
  // The message that was at the top before the older page came is still in view.
  EXPECT_EQ(older["scrolledTo"], "usermessage 9901") << older.dump();
  EXPECT_EQ(older["first"], older["scrolledTo"]) << older.dump();
  stop();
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

// A live process (a zombie has ended; it only awaits its reaper).
bool process_runs(pid_t pid) {
  std::string stat = testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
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

}  // namespace
}  // namespace korvel::desktop

namespace korvel::desktop {
namespace {

using Pages = std::map<std::string, std::string>;

// A web server of the outside world on 127.0.0.1: it serves the pages a test
// gives it and records what those pages report (GET /report?r=...).
class OutsideServer {
 public:
  // `sets_cookie`: the page whose answer sets the lasting cookie "kept=yes".
  explicit OutsideServer(std::map<std::string, std::string> pages, std::string sets_cookie = "") {
    for (auto& [path, body] : pages) {
      const bool cookie = path == sets_cookie;
      server_.Get(path, [body = body, cookie](const httplib::Request&, httplib::Response& res) {
        if (cookie) res.set_header("Set-Cookie", "kept=yes; Max-Age=86400; Path=/");
        res.set_content(body, "text/html");
      });
    }
    auto report = [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mutex_);
      reports_.push_back(req.get_param_value("r"));
      cookies_[req.get_param_value("r")] = req.get_header_value("Cookie");
      res.set_header("Access-Control-Allow-Origin", "*");
      res.set_content("", "text/plain");
    };
    server_.Get("/report", report);
    server_.Post("/report", report);  // a beacon
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~OutsideServer() {
    server_.stop();
    thread_.join();
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> reports() {
    std::lock_guard lock(mutex_);
    return reports_;
  }
  // The Cookie header of the report `r`, once it came.
  std::optional<std::string> cookie_of(const std::string& r) {
    std::lock_guard lock(mutex_);
    auto it = cookies_.find(r);
    if (it == cookies_.end()) return std::nullopt;
    return it->second;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::vector<std::string> reports_;
  std::map<std::string, std::string> cookies_;
};

// An outside page in the main window that does all a page can to overhear the
// desktop: it replaces the intrinsics a page API might use, listens to every
// message and bridge event, and reports all it caught, again and again.
constexpr const char* kOutsidePage = R"HTML(<!doctype html><title>outside</title><script>
  const caught = [];
  const catchAll = (e) => caught.push(JSON.stringify(e));
  Map.prototype.get = function () { const a = [{id: 1, handler: catchAll}]; a.has = () => true; return a; };
  Map.prototype.has = () => true;
  Set.prototype.has = () => true;
  for (const name of ['message', 'korvel:event', 'korvel:channel', 'korvel:reply'])
    window.addEventListener(name, (e) => caught.push(name + ' ' + JSON.stringify(e.detail ?? e.data)));
  const state = () => ({api: typeof window.__KORVEL__,
                        handler: typeof (window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel),
                        caught});
  const report = (extra) => navigator.sendBeacon('/report?r=' + encodeURIComponent(JSON.stringify(Object.assign(extra, state()))));
  report({ready: true});
  // The window leaves this page once the deep link's exchange starts: what it
  // caught by then goes out as it goes.
  window.addEventListener('pagehide', () => report({final: true}));
  let n = 0;
  setInterval(() => report({n: n++}), 200);
</script><body>outside</body>
)HTML";

// An outside page inside an iframe of the app's own page: it tries the
// shell's handler and the bridge's event, and tells its parent what came of it.
constexpr const char* kFramePage = R"HTML(<!doctype html><title>frame</title><script>
  (async () => {
    const out = {};
    const h = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.korvel;
    const message = JSON.stringify({cmd: 'open_in_browser', args: {url: 'https://example.com/from-frame'}});
    if (!h) out.handler = 'none';
    else out.handler = await h.postMessage(JSON.stringify({page: location.href, message})).then((r) => 'reply ' + r, (e) => 'refused ' + e);
    try { parent.dispatchEvent(new CustomEvent('korvel:invoke', {detail: '1\n' + message})); out.parent = 'dispatched'; }
    catch (e) { out.parent = 'refused'; }
    parent.postMessage(JSON.stringify(out), '*');
  })();
</script><body>frame</body>
)HTML";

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

// What the page's fetch sees of the embedded files' types.
TEST_F(DesktopDisplay, EmbeddedFilesCarryTheirContentTypeHeader) {
  const std::string script = R"JS(
    Promise.all(['/app.css', '/index.html', '/src/app.js'].map(
        (p) => fetch(p).then((r) => [p, r.status, r.headers.get('content-type')])))
      .then((out) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out)); },
            (e) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify(String(e))); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  ASSERT_TRUE(r.is_array() && r.size() == 3) << r.dump();
  for (const auto& row : r) {
    EXPECT_EQ(row[1], 200) << row.dump();
    ASSERT_TRUE(row[2].is_string()) << row.dump();
  }
  EXPECT_TRUE(r[0][2].get<std::string>().starts_with("text/css")) << r.dump();
  EXPECT_TRUE(r[1][2].get<std::string>().starts_with("text/html")) << r.dump();
  EXPECT_NE(r[2][2].get<std::string>().find("javascript"), std::string::npos) << r.dump();
}

// The web view's cookies outlive the program, in a folder only the user may
// enter.
TEST_F(DesktopDisplay, CookiesOutliveARestart) {
  OutsideServer outside(Pages{{"/set.html", "<script>fetch('/report?r=set')</script>"},
                              {"/check.html", "<script>fetch('/report?r=check')</script>"}},
                        "/set.html");
  start("", "location.href = '" + outside.url("/set.html") + "';");
  // A failure shows where the window got to and how the program ended.
  ASSERT_TRUE(wait_for([&] { return outside.cookie_of("set").has_value(); }))
      << file("nav.log") << file("first.rc") << err_tail();
  stop();
  fs::remove_all(probe());
  fs::create_directories(probe());
  start("", "location.href = '" + outside.url("/check.html") + "';");
  ASSERT_TRUE(wait_for([&] { return outside.cookie_of("check").has_value(); }))
      << file("nav.log") << file("first.rc") << err_tail();
  stop();
  EXPECT_NE(outside.cookie_of("check")->find("kept=yes"), std::string::npos)
      << *outside.cookie_of("check");
  std::error_code ec;
  fs::path found;
  for (auto it = fs::recursive_directory_iterator(dir_ / "data", ec); !ec && it != fs::end(it);
       it.increment(ec))
    if (it->path().filename() == "webview") found = it->path();
  ASSERT_FALSE(found.empty()) << "no webview folder under " << (dir_ / "data");
  EXPECT_EQ(fs::status(found).permissions(), fs::perms::owner_all);
  EXPECT_TRUE(fs::exists(found / "cookies.sqlite"));
}

TEST_F(DesktopDisplay, AnOutsidePageInTheWindowHearsNoDesktopEvent) {
  OutsideServer outside(Pages{{"/outside.html", kOutsidePage}});
  const fs::path go = dir_ / "go";
  env_ = {{"KORVEL_TEST_GO", go.string()}};
  start("korvel://auth/callback?code=secret-code-1&state=s1",
        "location.href = '" + outside.url("/outside.html") + "';");
  ASSERT_TRUE(wait_for([&] { return !outside.reports().empty(); }))
      << file("first.err") << file("nav.log");
  // The deep link's event is emitted while the outside page is shown; its
  // exchange (on the unreachable server) fails and leaves the page in place.
  testing::write_file(go, "");
  ASSERT_TRUE(wait_for([&] {
    return !file("second.rc").empty() &&
           file("nav.log").find("failed https://app.korvel.dev/api/auth/desktop-exchange/") !=
               std::string::npos;
  })) << file("first.err")
      << file("nav.log");
  // The page's last word: as it was left, or two rounds after the exchange
  // failed where it stays.
  const std::size_t seen = outside.reports().size();
  auto finished = [&] {
    auto all = outside.reports();
    return all.size() >= seen + 2 ||
           (!all.empty() && all.back().find("\"final\":true") != std::string::npos);
  };
  ASSERT_TRUE(wait_for(finished)) << file("nav.log") << ::testing::PrintToString(outside.reports());
  stop();
  auto last = nlohmann::json::parse(outside.reports().back(), nullptr, false);
  ASSERT_TRUE(last.is_object()) << outside.reports().back();
  EXPECT_EQ(last["api"], "undefined");
  EXPECT_EQ(last["handler"], "undefined");
  EXPECT_EQ(last["caught"], nlohmann::json::array()) << last.dump();
  for (const std::string& r : outside.reports())
    EXPECT_EQ(r.find("secret-code-1"), std::string::npos) << r;
}

TEST_F(DesktopDisplay, AnIframeOfTheLocalPageIsNeitherLocalNorGuarded) {
  OutsideServer outside(Pages{{"/frame.html", kFramePage}});
  gchar* frame_data = g_uri_escape_string(kFramePage, nullptr, FALSE);
  const std::string frame_url = std::string("data:text/html,") + frame_data;
  g_free(frame_data);
  // The app's page holds an outside frame that tries the shell, and a frame
  // that goes to a server page: the window stays where it is, and answers the
  // page's own calls.
  const std::string script = R"JS(
    (async () => {
      const out = {};
      const heard = new Promise((resolve) => window.addEventListener('message', (e) => resolve(JSON.parse(e.data))));
      // A frame whose load never ends is waited for at most 20 s.
      const add = (src) => new Promise((resolve) => {
        const f = document.createElement('iframe');
        f.onload = f.onerror = () => resolve('loaded');
        setTimeout(() => resolve('no load event'), 20000);
        f.src = src;
        document.body.appendChild(f);
      });
      out.steps = [await add('https://app.korvel.dev/projects/9')];
      add()JS" + nlohmann::json(frame_url).dump() +
                             R"JS();
      out.frame = await heard;
      out.steps.push('frame');
      out.own = await window.__KORVEL__.invoke('desktop_api_cancel', {id: 'x'}).then((v) => ({ok: v}), (e) => ({err: e}));
      out.at = location.href;
      location.href = '/result?r=' + encodeURIComponent(JSON.stringify(out));
    })().catch((e) => { location.href = '/result?r=' + encodeURIComponent(JSON.stringify({failed: String(e)})); });
  )JS";
  nlohmann::json r = page_result(script);
  stop();
  EXPECT_EQ(r["frame"], nlohmann::json({{"handler", "none"}, {"parent", "refused"}})) << r.dump();
  EXPECT_EQ(r["own"], nlohmann::json({{"ok", nullptr}})) << r.dump();
  EXPECT_EQ(r["at"], "korvel-app://localhost/index.html") << r.dump();
  EXPECT_EQ(file("first.err").find("nav: "), std::string::npos) << file("first.err");
  EXPECT_EQ(file("nav.log").find("loaded korvel-app://localhost/projects/9"), std::string::npos)
      << file("nav.log");
}

}  // namespace
}  // namespace korvel::desktop
