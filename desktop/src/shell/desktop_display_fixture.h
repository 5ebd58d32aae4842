// What the display tests of korvel_desktop share: the fixture that runs the
// real program (the probe build or the shipped one) under its own virtual
// display and session bus, the scripts that drive it, and the fake cloud
// and history helpers of the tests that sign in and chat.
#pragma once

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
#include "util/text.h"

namespace korvel::desktop {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

inline bool on_path(const char* program) {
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
// KORVEL_TEST_RUN_TENTHS: how long the first copy may run at most, in tenths
// of a second (90 s unless given).
inline constexpr const char* kRunScript = R"SH(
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
while [ ! -e "$PROBE/stop" ] && kill -0 $first 2>/dev/null && [ $i -lt "${KORVEL_TEST_RUN_TENTHS:-900}" ]; do sleep 0.1; i=$((i+1)); done
kill $first 2>/dev/null; wait $first; echo $? > "$PROBE/first.rc"
)SH";

// Starts our StatusNotifier watcher/host, then the program, and waits for the
// program to end by itself (the host clicks "Quit Korvel") or for the stop file.
inline constexpr const char* kTrayScript = R"SH(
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
inline constexpr const char* kTrayShowScript = R"SH(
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
inline constexpr const char* kSignalScript = R"SH(
KD="$1"; PROBE="$2"
"$KD" 2> "$PROBE/first.err" & first=$!
i=0
while [ ! -s "$PROBE/daemon.pid" ] && kill -0 $first 2>/dev/null && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
kill -TERM $first; wait $first; echo $? > "$PROBE/first.rc"
)SH";

// With our host clicking on request: starts the program (and forwards the
// test's sign-in link to it once its first page is loaded, as a second
// launch), then waits for the test to name a way of quitting in "quit":
// "ctrl-q" in the window, "tray" (its "Quit Korvel"), "term" (SIGTERM, as
// at a logoff) or "kill" (SIGKILL, as a crash). Records whether the program ended by itself (each
// wait bounded). Until then a link the test puts in "link" reaches the
// program as a further launch (see forward_link).
inline constexpr const char* kQuitScript = R"SH(
KD="$1"; PROBE="$2"; HOST="$3"; WIN="$4"
"$HOST" "$PROBE/tray.json" on-request & host=$!
i=0
while [ ! -e "$PROBE/tray.json.ready" ] && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
"$KD" 2> "$PROBE/first.err" & first=$!
echo $first > "$PROBE/first.pid"
i=0
while [ ! -s "$PROBE/dom.json" ] && [ $i -lt 900 ]; do sleep 0.1; i=$((i+1)); done
if [ -n "$KORVEL_TEST_LINK" ]; then "$KD" "$KORVEL_TEST_LINK" 2> "$PROBE/second.err"; fi
i=0
while [ ! -e "$PROBE/quit" ] && kill -0 $first 2>/dev/null && [ $i -lt 1800 ]; do
  if [ -e "$PROBE/link" ]; then "$KD" "$(cat "$PROBE/link")" 2>> "$PROBE/second.err"; rm -f "$PROBE/link"; fi
  sleep 0.1; i=$((i+1))
done
asked=$(date +%s%N)
case "$(cat "$PROBE/quit" 2>/dev/null)" in
  ctrl-q) "$WIN" ctrl-q Korvel > "$PROBE/keys.err" 2>&1 ;;
  tray) echo "Quit Korvel" > "$PROBE/tray.json.click" ;;
  term) kill -TERM $first ;;
  kill) kill -KILL $first ;;
esac
i=0
while kill -0 $first 2>/dev/null && [ $i -lt 300 ]; do sleep 0.1; i=$((i+1)); done
if kill -0 $first 2>/dev/null; then echo killed > "$PROBE/quit.outcome"; kill -KILL $first; else echo ended > "$PROBE/quit.outcome"; fi
echo $(( ($(date +%s%N) - asked) / 1000000 )) > "$PROBE/quit.ms"
wait $first; echo $? > "$PROBE/first.rc"
kill $host
)SH";

// A stand-in for the shipped `korvel` beside the program: its rebind succeeds
// and its daemon records its pid and runs until it is ended.
inline constexpr const char* kFakeRunner = R"SH(#!/bin/sh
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
inline constexpr const char* kCodexTurn = R"(ignore_sigterm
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
    testing::write_file(dir_ / "quit.sh", kQuitScript);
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
  // Quit: the test names the way of quitting once it has set the scene (the
  // program is then the probe build's copy in app_dir(); the link, when
  // given, reaches it as a second launch).
  enum class Driver { Run, TrayQuit, TrayShow, Signal, Quit };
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
                       : driver == Driver::Quit     ? "quit.sh"
                                                    : "tray-show.sh";
    if (driver == Driver::Quit && !link.empty()) s.set_env.emplace_back("KORVEL_TEST_LINK", link);
    std::string binary =
        driver == Driver::Signal || driver == Driver::Quit || program == Program::AppCopy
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

  // Under Driver::Quit, before the quit: `link` reaches the running program
  // as a further launch (written whole before the script can see it).
  void forward_link(const std::string& link) {
    testing::write_file(probe() / "link.part", link);
    fs::rename(probe() / "link.part", probe() / "link");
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

  // The page shows both sides of the "hello" turn as kept (`shown` holds its
  // "messages"), and history.db holds them in order; its write may land a
  // moment after the page shows them.
  void expect_answered_and_stored(const nlohmann::json& shown);
  // A new start against `cloud` (answering again) is signed out: it shows the
  // sign-in card, and none of its reads of the user carries the session
  // cookie. The cloud's request log is cleared first.
  void expect_next_start_signed_out(korvel::testing::FakeCloudProcess& cloud);

  testing::TempDir dir_;
  std::vector<std::pair<std::string, std::string>> env_;  // more of the program's environment
  pid_t pid_ = -1;
  int lock_fd_ = -1;
};

// How many lines of `text` are `wanted`, or start with it when `prefix`.
inline int count_lines(const std::string& text, const std::string& wanted, bool prefix = false) {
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

inline HandOffRequests hand_off_requests(const korvel::testing::FakeCloudProcess& cloud) {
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

// What every history.db under `dir` holds: the role and content of each event,
// in order, and how many chat sessions there are.
struct StoredChat {
  std::vector<std::pair<std::string, std::string>> events;
  int sessions = 0;
};

inline StoredChat stored_chat(const fs::path& dir) {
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

// The cloud's workspace "acme" with its project ENG, and the deep link that
// signs the window in and returns it to `route`; with `agent`, the probe
// build's copy in app_dir() beside the real `korvel` and the fake Codex
// (whose turn answers "Hi there"). Empty when the cloud refused a step.
inline std::string sign_in_link(korvel::testing::FakeCloudProcess& cloud,
                                const std::string& route) {
  cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
  cloud.control("POST", "/__fake/projects",
                {{"workspace", "acme"}, {"identifier", "ENG"}, {"name", "Engineering"}});
  nlohmann::json issued =
      cloud.control("POST", "/__fake/sign-in-codes", {{"state", "st-9"}, {"return_to", route}});
  if (!issued.is_object() || !issued.contains("code")) return "";
  return "korvel://auth/callback?code=" + issued["code"].get<std::string>() + "&state=st-9";
}

inline constexpr const char* kChatRoute = "/acme/projects/ENG/runners/chat/korvel-builtin";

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

// The page waits for this before its next step: a chat session of the
// account "go-signal" that the test makes once it has set the scene (the
// page asks the desktop, so the wait is bounded by that event).
inline constexpr const char* kAwaitGo = R"JS(
  const awaitGo = async () => {
    for (let i = 0; i < 900; i++) {
      const s = await window.__KORVEL__.invoke('chat_list_sessions', {account: 'go-signal'});
      if (s.length) return true;
      await new Promise(r => setTimeout(r, 100));
    }
    return false;
  };
)JS";

inline fs::path chat_dir_of(const fs::path& dir) {
  return dir / "data" / "dev.korvel.Desktop" / "managed" / "chat";
}

inline bool signal_go(const fs::path& dir) {
  return chat::chat_create_session(
             chat_dir_of(dir), "go-signal",
             chat::NewChatSession{
                 .title = "", .workspace = "w", .project = "p", .engine_version = ""})
      .ok();
}

// The shown chat's messages, as "class: text" lines.
inline constexpr const char* kShownMessages = R"JS(
  const shown = () => Array.from(document.querySelectorAll('ul.messages li')).map(li => li.className + ': ' + li.textContent);
)JS";

// A live process (a zombie has ended; it only awaits its reaper).
inline bool process_runs(pid_t pid) {
  std::string stat = testing::read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  auto close = stat.rfind(')');
  return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

inline void DesktopDisplay::expect_answered_and_stored(const nlohmann::json& shown) {
  EXPECT_EQ(shown.value("messages", nlohmann::json()),
            nlohmann::json::array({"user: userhello", "assistant: assistantHi there"}))
      << shown.dump() << err_tail();
  const std::vector<std::pair<std::string, std::string>> want = {{"user", "hello"},
                                                                 {"assistant", "Hi there"}};
  StoredChat stored;
  wait_for([&] {
    stored = stored_chat(chat_dir_of(dir_.path()));
    return stored.events.size() >= want.size();
  });
  EXPECT_EQ(stored.events, want) << shown.dump() << err_tail();
}

inline void DesktopDisplay::expect_next_start_signed_out(korvel::testing::FakeCloudProcess& cloud) {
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

}  // namespace
}  // namespace korvel::desktop
