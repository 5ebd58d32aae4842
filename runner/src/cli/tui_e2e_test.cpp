// The real binary's `tui` inside a terminal emulator (tmux): the first frame,
// a tab switch, the help box, quitting, and the terminal given back; and an
// approval answered from the Approvals tab against a real daemon.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cli/e2e_test_util.h"
#include "cli/process_test_util.h"
#include "cli/tui_actions.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "tui/app.h"
#include "tui/approval_reading.h"
#include "tui/tui_input.h"
#include "util/async/runtime.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

constexpr const char* kTmux = "/usr/bin/tmux";

class TmuxServer {
 public:
  // The server's socket lives in the test's folder, so nothing is left behind.
  explicit TmuxServer(const std::filesystem::path& dir) : socket_((dir / "tmux.sock").string()) {}
  ~TmuxServer() { run({"kill-server"}); }
  test_util::Captured run(std::vector<std::string> args) {
    std::vector<std::string> argv{kTmux, "-S", socket_, "-f", "/dev/null"};
    argv.insert(argv.end(), args.begin(), args.end());
    return test_util::run_program_binary(argv);
  }
  // The server the first command starts keeps every descriptor that command
  // inherited, so it is started through system() with nothing but /dev/null
  // (a pipe it held would never report its end to a reader).
  int start(const std::string& script, int cols = 100, int rows = 30) {
    std::string quoted = "'";
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string cmd = std::string(kTmux) + " -S '" + socket_ + "'" +
                            " -f /dev/null new-session -d -s tui -x " + std::to_string(cols) +
                            " -y " + std::to_string(rows) + " /bin/sh -c " + quoted +
                            " </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "tui"}).out; }
  // Polls the screen (bounded) until `pred` holds; returns the last screen.
  // The bound is generous: under load (or the sanitizer build) a frame that
  // waits on the daemon can take seconds.
  template <typename Pred>
  std::string wait_screen(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(45);
    std::string s = screen();
    while (!pred(s) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = screen();
    }
    // A frame reaches the terminal in pieces, so what `pred` looks for can
    // show before the rest of that frame: wait (briefly) for the screen to
    // stop changing.
    const auto settle_until = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while (pred(s) && std::chrono::steady_clock::now() < settle_until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      std::string next = screen();
      if (next == s || !pred(next)) break;
      s = std::move(next);
    }
    return s;
  }
  std::string wait_for(const std::string& text) {
    return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }
  // Sends one key and waits until the screen shows `shown`, its effect: the
  // next key then reaches the UI in a read of its own (a key that comes in
  // one read with others decides nothing, so keys sent back to back could
  // be lost on a loaded machine).
  std::string press(const std::string& key, const std::string& shown) {
    run({"send-keys", "-t", "tui", key});
    return wait_for(shown);
  }

 private:
  std::string socket_;
};

bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
}

// Every row of the screen above the last `unboxed` (the footer, and the
// banner when there is one) ends with a box's border in the last column.
void expect_framed(TmuxServer& tmux, int cols, int rows, const std::string& why, int unboxed = 1) {
  // With the rows' trailing blanks: a border that moved left leaves them.
  const std::string full = tmux.run({"capture-pane", "-p", "-N", "-t", "tui"}).out;
  std::vector<std::string> lines;
  for (std::size_t at = 0; at < full.size();) {
    const std::size_t nl = std::min(full.find('\n', at), full.size());
    lines.push_back(full.substr(at, nl - at));
    at = nl + 1;
  }
  ASSERT_GE(lines.size(), static_cast<std::size_t>(rows)) << full;
  for (int r = 0; r + unboxed < rows; ++r) {
    const std::string& line = lines[static_cast<std::size_t>(r)];
    EXPECT_TRUE(line.ends_with("│") || line.ends_with("┐") || line.ends_with("┘"))
        << why << " " << cols << "x" << rows << " row " << r << ": [" << line << "]";
  }
}

TEST(TuiE2e, TabSwitchHelpQuitAndTheTerminalIsRestored) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  TmuxServer tmux(dir.path());
  const std::string script =
      "KORVEL_CONFIG_DIR='" + (dir.path() / "cfg").string() + "' KORVEL_DATA_DIR='" +
      (dir.path() / "data").string() + "' '" KORVEL_BINARY "' tui --tab runs; echo \"exit=$?\"; " +
      "stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon\\|-\\?echo'; sleep 60";
  ASSERT_EQ(tmux.start(script), 0);

  // No config.toml: it starts on General whatever --tab says.
  std::string s = tmux.wait_for("Korvel Runner");
  ASSERT_TRUE(has(s, "┌ Korvel Runner")) << s;
  EXPECT_TRUE(has(s, " General │ Runners │ Runs │ Approvals ")) << s;
  EXPECT_TRUE(has(s, "┌ Register with cloud ")) << s;
  EXPECT_TRUE(has(s, "[1]General [2]Runners [3]Runs [4]Approvals")) << s;

  tmux.run({"send-keys", "-t", "tui", "2"});
  s = tmux.wait_for("┌ Runners ");
  EXPECT_TRUE(has(s, "┌ Runners ")) << s;

  tmux.run({"send-keys", "-t", "tui", "?"});
  s = tmux.wait_for("Korvel Runner — TUI help");
  ASSERT_TRUE(has(s, "┌ Help ")) << s;
  EXPECT_TRUE(has(s, "1–4       jump to view")) << s;

  tmux.run({"send-keys", "-t", "tui", "q"});  // closes the help only
  s = tmux.wait_screen([](const std::string& x) { return !has(x, "TUI help"); });
  EXPECT_FALSE(has(s, "TUI help")) << s;
  EXPECT_TRUE(has(s, "┌ Runners ")) << s;

  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  ASSERT_TRUE(has(s, "┌ Exit ")) << s;
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
  // The normal screen is back, with line editing and echo on again.
  EXPECT_FALSE(has(s, "Korvel Runner")) << s;
  s = tmux.wait_for("echo");
  EXPECT_TRUE(has(s, "\nicanon") || s.rfind("icanon", 0) == 0) << s;
  EXPECT_TRUE(has(s, "\necho")) << s;
  EXPECT_FALSE(has(s, "-icanon")) << s;
}

// Runner names holding joined emoji (config.toml is also written by hand,
// and reading it checks no name): on the Runners tab and in the picker strip
// over Runs at 80×24 and 160×45, and while the name is edited with the
// cursor beside and inside the emoji at 160×45 (at 80×24 the settings box
// has one row, the label's), every border stays in its column.
TEST(TuiE2e, JoinedEmojiInRunnerNamesLeaveEveryBorderInItsColumn) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  const config::Paths paths{dir.path() / "cfg", dir.path() / "data",
                            dir.path() / "data" / "runtime"};
  config::Config c;
  for (const char* name : {"👨‍👩‍👧‍👦-family", "eye-👁-🏳-❤️"}) {
    config::RunnerConfig r;
    r.name = name;
    r.workspace.working_dir = dir.path() / "work";
    c.runner.push_back(r);
  }
  ASSERT_TRUE(config::save_config(paths, c));
  // No daemon answers: the banner over the footer says so.
  constexpr int kUnboxed = 2;
  const std::string script = "HOME='" + (dir.path() / "home").string() +
                             "' KORVEL_SERVICE_BACKEND=direct" + " KORVEL_CONFIG_DIR='" +
                             paths.config_dir.string() + "' KORVEL_DATA_DIR='" +
                             paths.data_dir.string() +
                             "' '" KORVEL_BINARY "' tui --tab runners; echo \"exit=$?\"; sleep 60";
  for (const auto& [cols, rows] : {std::pair{80, 24}, std::pair{160, 45}}) {
    std::filesystem::create_directories(dir.path() / std::to_string(cols));
    TmuxServer tmux(dir.path() / std::to_string(cols));
    ASSERT_EQ(tmux.start(script, cols, rows), 0);
    std::string s = tmux.wait_for("┌ Settings (selected runner)");
    ASSERT_TRUE(has(s, "┌ Settings (selected runner)")) << s;
    EXPECT_EQ(has(s, "👩"), rows >= 45) << s;
    expect_framed(tmux, cols, rows, "settings", kUnboxed);
    tmux.run({"send-keys", "-t", "tui", "3"});
    s = tmux.wait_screen([](const std::string& x) {  // the picker names both runners
      return has(x, "┌ Recent runs ") && has(x, "👩") && has(x, "🏳");
    });
    ASSERT_TRUE(has(s, "👩") && has(s, "🏳")) << s;
    expect_framed(tmux, cols, rows, "picker", kUnboxed);
    if (rows < 45) {
      s = tmux.press("q", "Are you sure to exit?");
      s = tmux.press("y", "exit=");
      EXPECT_TRUE(has(s, "exit=0")) << s;
      continue;
    }
    tmux.press("2", "┌ Settings (selected runner)");
    tmux.press("Down", " Runners › runner_list ");
    tmux.press("Right", " Runners › settings ");
    tmux.press("Enter", " Runners › settings › field:runner_name ");
    s = tmux.press("Enter", "EDIT:");
    ASSERT_TRUE(has(s, "-family▊")) << s;
    expect_framed(tmux, cols, rows, "editing", kUnboxed);
    // Each press may get a frame of its own: the screen is read once the last is drawn.
    for (int i = 0; i < 7; ++i) tmux.run({"send-keys", "-t", "tui", "Left"});
    s = tmux.wait_screen([](const std::string& x) { return has(x, "▊-family"); });
    ASSERT_TRUE(has(s, "▊-family")) << s;
    expect_framed(tmux, cols, rows, "the cursor after the emoji", kUnboxed);
    // Between the parts: beside a joiner on either side.
    for (const char* why : {"the cursor before the last part", "the cursor before a joiner"}) {
      tmux.run({"send-keys", "-t", "tui", "Left"});
      s = tmux.wait_screen([&](const std::string& x) { return x != s; });
      EXPECT_TRUE(has(s, "▊")) << s;
      expect_framed(tmux, cols, rows, why, kUnboxed);
    }
    tmux.press("Escape", " Runners › settings › field:runner_name ");
    tmux.press("q", "Are you sure to exit?");
    s = tmux.press("y", "exit=");
    EXPECT_TRUE(has(s, "exit=0")) << s;
  }
}

// SIGTERM while the UI runs: the terminal comes back all the same.
TEST(TuiE2e, SigtermRestoresTheTerminal) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  TmuxServer tmux(dir.path());
  const std::string script = "KORVEL_CONFIG_DIR='" + (dir.path() / "cfg").string() +
                             "' KORVEL_DATA_DIR='" + (dir.path() / "data").string() +
                             "' '" KORVEL_BINARY "' tui </dev/tty & pid=$!; " + "echo $pid > '" +
                             (dir.path() / "pid").string() + "'; wait $pid; echo \"exit=$?\"; " +
                             "stty -a | tr ' ' '\\n' | grep -x -- '-\\?icanon'; sleep 60";
  ASSERT_EQ(tmux.start(script), 0);
  std::string s = tmux.wait_for("Korvel Runner");
  ASSERT_TRUE(has(s, "Korvel Runner")) << s;
  auto killed = test_util::run_program_binary(
      {"/bin/sh", "-c", "kill -TERM $(cat '" + (dir.path() / "pid").string() + "')"});
  ASSERT_EQ(killed.status, 0) << killed.err;
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "Error: stopped by SIGTERM")) << s;
  EXPECT_TRUE(has(s, "exit=1")) << s;
  EXPECT_FALSE(has(s, "Korvel Runner")) << s;
  s = tmux.wait_for("icanon");
  EXPECT_FALSE(has(s, "-icanon")) << s;
}

// A host with one runner whose daemon (`korvel __run`, direct service
// backend) is connected to the fake cloud; its agent is the fake Codex, which
// asks before it runs a command.
class TuiApprovalE2E : public e2e::CloudE2E {
 protected:
  void SetUp() override {
    if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
    CloudE2E::SetUp();
    if (HasFatalFailure()) return;
    std::filesystem::create_directories(dir / "bin");
    std::filesystem::create_symlink(FAKE_CODEX, dir / "bin" / "codex");
    korvel::testing::write_file(dir / "bin" / "script", "serve\n");
    std::filesystem::create_directories(dir / "home");
    korvel::testing::write_file(dir / "home" / ".gitconfig",
                                "[user]\n\tname = Tui Test\n\temail = tui@korvel.invalid\n");
    ASSERT_TRUE(korvel::testing::make_repo(project).ok());
    ASSERT_TRUE(korvel::testing::make_bare_origin(project, dir / "origin.git").ok());
    // The branch the run will work on.
    auto pushed = test_util::run_program_binary({"/usr/bin/git", "-C", project.string(), "push",
                                                 "-q", "origin", "main:refs/heads/korvel/road"});
    ASSERT_EQ(pushed.status, 0) << pushed.err;
    cloud.control("POST", "/__fake/workspaces", {{"slug", "acme"}, {"name", "Acme"}});
    cloud.control("POST", "/__fake/projects",
                  {{"workspace", "acme"},
                   {"identifier", "ENG"},
                   {"name", "Engineering"},
                   {"is_default", true}});
    sign_in();
    for (std::vector<std::string> step :
         {std::vector<std::string>{"workdir", "add", "--name", "demo", "--path", project.string()},
          {"runner", "add", "--project", "ENG", "--name", "road", "--workdir", "demo"},
          {"install", "--skip-linger"},
          {"start"}}) {
      if (step[0] == "start" && !start_daemon) step = {"stop"};  // install may start it
      auto done = run(step);
      ASSERT_EQ(done.status, 0) << step[0] << ": " << done.err;
    }
    runner_id = saved().runner.at(0).runner_id.to_string();
    if (!start_daemon) return;
    ASSERT_TRUE(wait_until([&] {
      auto view = cloud.control("GET", "/__fake/runners/" + runner_id);
      return view.value("sessions_opened", 0) >= 1 && !view["last_heartbeat"].is_null();
    })) << "the daemon never reached the fake cloud";
  }

  std::vector<std::string> env() {
    std::vector<std::string> vars{"HOME=" + (dir / "home").string(),
                                  "FAKE_CODEX_DIR=" + (dir / "bin").string(),
                                  "XDG_CONFIG_HOME=" + (dir / "xdg-config").string(),
                                  "XDG_DATA_HOME=" + (dir / "xdg-data").string(),
                                  "XDG_CACHE_HOME=" + (dir / "xdg-cache").string()};
    if (real_shape) vars.emplace_back("FAKE_CODEX_REAL_SHAPE=1");
    return vars;
  }
  test_util::Captured run(std::vector<std::string> args) {
    return korvel(std::move(args), nullptr, env());
  }

  // The same environment for the UI inside tmux, whose server does not pass
  // on the test's own.
  std::string tui_script() {
    std::string vars;
    for (const std::string& v : env()) vars += quote(v) + " ";
    vars += quote("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin") +
            " KORVEL_SERVICE_BACKEND=direct " +
            quote("KORVEL_CONFIG_DIR=" + paths.config_dir.string()) + " " +
            quote("KORVEL_DATA_DIR=" + paths.data_dir.string());
    return "env " + vars + " " + quote(KORVEL_BINARY) + " tui; echo \"exit=$?\"; sleep 60";
  }
  static std::string quote(const std::string& s) {
    std::string q = "'";
    for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  }

  bool acted(const std::string& run_id, const std::string& action) {
    auto seen = posted_actions(run_id);
    return std::find(seen.begin(), seen.end(), action) != seen.end();
  }
  // The decisions the agent was sent, in order, from what it recorded.
  std::vector<std::string> decisions() {
    std::vector<std::string> out;
    std::error_code ec;
    if (!std::filesystem::exists(dir / "bin" / "record", ec)) return out;
    std::istringstream in(korvel::testing::read_file(dir / "bin" / "record"));
    for (std::string line; std::getline(in, line);) {
      auto rec = nlohmann::json::parse(line, nullptr, false);
      if (!rec.is_object() || !rec.contains("stdin")) continue;
      auto msg = nlohmann::json::parse(rec["stdin"].get<std::string>(), nullptr, false);
      if (msg.is_object() && msg.contains("result") && msg["result"].is_object() &&
          msg["result"].contains("decision"))
        out.push_back(msg["result"]["decision"].get<std::string>());
    }
    return out;
  }

 public:
  template <class F>
  static bool wait_until(F done) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!done()) {
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return true;
  }

 protected:
  std::filesystem::path project = dir / "project";
  std::string runner_id;
  // Cleared by the tests that start the daemon themselves.
  bool start_daemon = true;
  // The agent's approval requests carry all the real program's do.
  bool real_shape = false;
};

TEST_F(TuiApprovalE2E, AnApprovalAcceptedFromTheApprovalsTabReachesTheAgent) {
  const std::string run_id = assign_run(runner_id, "run: touch approved.txt");
  ASSERT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
      << "the run never asked the cloud for an approval";
  ASSERT_TRUE(decisions().empty());

  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script()), 0);
  std::string s = tmux.wait_for("┌ Korvel Runner");
  ASSERT_TRUE(has(s, "┌ Korvel Runner")) << s;
  tmux.run({"send-keys", "-t", "tui", "4"});
  // The pending entry names the runner from the daemon's status; its detail
  // is the run's.
  s = tmux.wait_screen([&](const std::string& x) {
    return has(x, "[road]  CommandExecution") && has(x, "run_id: " + run_id);
  });
  ASSERT_TRUE(has(s, "┌ Pending ")) << s;
  ASSERT_TRUE(has(s, "[road]  CommandExecution")) << s;
  EXPECT_TRUE(has(s, "runner: road")) << s;
  EXPECT_TRUE(has(s, "run_id: " + run_id)) << s;
  EXPECT_TRUE(has(s, "touch approved.txt")) << s;
  EXPECT_TRUE(has(s, "[a] Accept   [A] Accept for session   [d] Decline")) << s;

  // Down focuses the list (the keys of the tab reach it only then); `a`,
  // pressed once the request has been on screen a moment, accepts.
  tmux.press("Down", " Approvals › pending ");
  std::this_thread::sleep_for(tui::kReadingMoment + std::chrono::milliseconds(100));
  tmux.run({"send-keys", "-t", "tui", "a"});
  s = tmux.wait_for("Select an approval (j/k) to see details.");
  EXPECT_TRUE(has(s, "Select an approval (j/k) to see details.")) << s;
  EXPECT_FALSE(has(s, "CommandExecution")) << s;

  // The agent was told to go ahead, ran the command and finished its turn;
  // the cloud hears the run completed.
  EXPECT_TRUE(wait_until([&] { return !decisions().empty(); })) << "the agent got no decision";
  EXPECT_EQ(decisions(), std::vector<std::string>{"accept"});
  EXPECT_TRUE(wait_until([&] { return acted(run_id, "complete"); }))
      << ::testing::PrintToString(posted_actions(run_id));
  EXPECT_FALSE(acted(run_id, "fail")) << ::testing::PrintToString(posted_actions(run_id));

  // The Runs tab shows the run finished.
  tmux.run({"send-keys", "-t", "tui", "3"});
  s = tmux.wait_for("completed");
  EXPECT_TRUE(has(s, "┌ Recent runs ")) << s;
  EXPECT_TRUE(has(s, "completed")) << s;

  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
}

// After the automatic jump to Approvals one press of a tab key acts, and at
// 80×24 the pending request shows its command.
TEST_F(TuiApprovalE2E, AfterTheJumpToApprovalsTheNextKeyActsAndTheCommandShows) {
  const std::string run_id = assign_run(runner_id, "run: touch approved.txt");
  ASSERT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
      << "the run never asked the cloud for an approval";

  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script(), 80, 24), 0);
  // At 80 columns the pending row is cut after the runner's name.
  std::string s = tmux.wait_screen([](const std::string& x) {
    return has(x, "┌ Pending ") && has(x, "[road]") && has(x, "touch approved.txt");
  });
  ASSERT_TRUE(has(s, "Approvals (1)")) << s;
  EXPECT_TRUE(has(s, "command: ")) << s;
  EXPECT_TRUE(has(s, "touch approved.txt")) << s;
  EXPECT_TRUE(has(s, "[d] Decline")) << s;

  tmux.run({"send-keys", "-t", "tui", "3"});
  s = tmux.wait_for("┌ Recent runs ");
  EXPECT_TRUE(has(s, "┌ Recent runs ")) << s;
  EXPECT_TRUE(decisions().empty());

  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
}

// Replies a terminal sends while an approval waits (a colour query's, a
// capability query's; another program's, arriving late): their letters and
// digits are no keys, so they switch no tab and answer nothing.
TEST_F(TuiApprovalE2E, TerminalRepliesWhileAnApprovalWaitsChangeAndDecideNothing) {
  const std::string run_id = assign_run(runner_id, "run: touch approved.txt");
  ASSERT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
      << "the run never asked the cloud for an approval";
  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script()), 0);
  std::string s = tmux.wait_for("[road]  CommandExecution");  // it jumped to Approvals
  ASSERT_TRUE(has(s, "[road]  CommandExecution")) << s;
  tmux.run({"send-keys", "-t", "tui", "3"});
  s = tmux.wait_for("┌ Recent runs ");
  ASSERT_TRUE(has(s, "┌ Recent runs ")) << s;

  auto send_bytes = [&](std::string_view bytes) {
    std::vector<std::string> args{"send-keys", "-t", "tui", "-H"};
    for (unsigned char c : bytes) {
      static constexpr char kHex[] = "0123456789abcdef";
      args.push_back({kHex[c >> 4], kHex[c & 15]});
    }
    auto sent = tmux.run(args);
    ASSERT_EQ(sent.status, 0) << sent.err;
  };
  // Read as keys, each would go to General ("1"), then to Approvals ("4"),
  // then accept ("a") or decline ("d").
  send_bytes("\x1b]11;rgb:4a4a/4a4a/4a4a\x1b\\");
  send_bytes("\x1b]11;rgb:4a4a/4a4a/4a4a\x07");
  send_bytes("\x1bP1+r544e=746d75782d323536636f6c6f72\x1b\\");
  // The same replies cut in two, with a pause inside (as a terminal, a
  // multiplexer or a slow link can): after the ESC, the way the fault
  // showed, and in the middle. tmux holds the pause itself, between its two
  // writes; a round whose whole exchange took longer than the pauses the UI
  // waits out (a loaded machine) is not the case under test and is sent
  // again.
  auto hex_args = [](std::string_view bytes, std::vector<std::string>& args) {
    static constexpr char kHex[] = "0123456789abcdef";
    for (unsigned char c : bytes) args.push_back({kHex[c >> 4], kHex[c & 15]});
  };
  int paused = 0;
  for (const std::string reply :
       {"\x1b]11;rgb:4a4a/4a4a/4a4a\x07", "\x1bP1+r544e=746d75782d323536636f6c6f72\x1b\\",
        "\x1b[?62;22;52c"}) {
    for (const std::size_t cut : {std::size_t{1}, reply.size() / 2}) {
      for (const char* pause : {"0.06", "0.2"}) {
        for (int attempt = 0; attempt < 5; ++attempt) {
          std::vector<std::string> args{"send-keys", "-t", "tui", "-H"};
          hex_args(reply.substr(0, cut), args);
          for (const char* a : {";", "run-shell", "-d", pause, ";", "send-keys", "-t", "tui", "-H"})
            args.emplace_back(a);
          hex_args(reply.substr(cut), args);
          const auto began = std::chrono::steady_clock::now();
          auto sent = tmux.run(args);
          ASSERT_EQ(sent.status, 0) << sent.err;
          if (std::chrono::steady_clock::now() - began < std::chrono::milliseconds(290)) {
            ++paused;
            break;
          }
        }
      }
    }
  }
  EXPECT_GT(paused, 0) << "tmux never held a pause short of the UI's wait";
  // A round a loaded machine stretched past the UI's wait had a piece settled
  // by that wait; until the input has then been quiet for that time, no key
  // decides. The user's keys come after such a quiet.
  std::this_thread::sleep_for(tui::kSettledQuiet + std::chrono::milliseconds(100));
  // Keys still act, after what came before them: the help opens and closes
  // over the Runs tab.
  tmux.run({"send-keys", "-t", "tui", "?"});
  s = tmux.wait_for("TUI help");
  ASSERT_TRUE(has(s, "TUI help")) << s;
  tmux.run({"send-keys", "-t", "tui", "Escape"});
  s = tmux.wait_screen([](const std::string& x) { return !has(x, "TUI help"); });
  EXPECT_TRUE(has(s, "┌ Recent runs ")) << s;
  EXPECT_FALSE(has(s, "┌ Pending ")) << s;
  EXPECT_FALSE(has(s, "┌ Runner service ")) << s;

  // The request still waits, and the one decision the agent hears is the
  // user's.
  tmux.run({"send-keys", "-t", "tui", "4"});
  s = tmux.wait_for("[road]  CommandExecution");
  ASSERT_TRUE(has(s, "[road]  CommandExecution")) << s;
  EXPECT_TRUE(decisions().empty()) << ::testing::PrintToString(decisions());
  tmux.press("Down", " Approvals › pending ");
  // A deciding key counts alone in its read, a moment after the key before
  // it (a round above that the UI settled by time asks for a quiet first).
  std::this_thread::sleep_for(tui::kSettledQuiet + std::chrono::milliseconds(100));
  tmux.run({"send-keys", "-t", "tui", "a"});
  EXPECT_TRUE(wait_until([&] { return !decisions().empty(); })) << "the agent got no decision\n"
                                                                << tmux.screen();
  EXPECT_EQ(decisions(), std::vector<std::string>{"accept"});

  // A terminal left in the keyboard-enhancement mode by another program
  // sends Ctrl+C and "y" as CSI u keys: they are those keys.
  send_bytes("\x1b[99;5u");
  s = tmux.wait_for("Are you sure to exit?");
  ASSERT_TRUE(has(s, "Are you sure to exit?")) << s;
  send_bytes("\x1b[121u");
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
}

// A command holding joined emoji (a family: four emoji and three joiners),
// emoji tmux draws narrower than width tables count (👁 and 🏳 without VS16)
// and one with VS16, at 80×24 and at 160×45: every row inside the frame ends
// with its box's border in the last column, and after a switch to another
// tab no part of the emoji is left on screen.
TEST_F(TuiApprovalE2E, JoinedEmojiLeaveEveryBorderInItsColumn) {
  const std::string run_id =
      assign_run(runner_id, "run: touch 👨‍👩‍👧‍👦-👁-🏳-❤️.txt");
  ASSERT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
      << "the run never asked the cloud for an approval";
  for (const auto& size : {std::pair{80, 24}, std::pair{160, 45}}) {
    const int cols = size.first, rows = size.second;
    TmuxServer tmux(dir.path() / std::to_string(cols));
    std::filesystem::create_directories(dir.path() / std::to_string(cols));
    ASSERT_EQ(tmux.start(tui_script(), cols, rows), 0);
    std::string s =
        tmux.wait_screen([](const std::string& x) { return has(x, "┌ Pending ") && has(x, "👩"); });
    ASSERT_TRUE(has(s, "👩")) << s;
    const auto framed = [&](const std::string& why) { expect_framed(tmux, cols, rows, why); };
    framed("with the emoji");
    s = tmux.press("3", "┌ Recent runs ");
    for (const char* part : {"👨", "👩", "👧", "👦", "👁", "🏳", "❤"})
      EXPECT_FALSE(has(s, part)) << part << " stayed: " << s;
    framed("after a tab switch");
    // The Runs tab is one box of plain text: inside it each row is a border,
    // `cols` - 2 cells and a border, and nothing of the frame before shows
    // (a border drawn where an emoji pushed it stays as a second one).
    std::vector<std::string> lines;
    for (std::size_t at = 0; at < s.size();) {
      const std::size_t nl = std::min(s.find('\n', at), s.size());
      lines.push_back(s.substr(at, nl - at));
      at = nl + 1;
    }
    for (int r = 4; r + 3 < rows && r < static_cast<int>(lines.size()); ++r) {
      const std::string& line = lines[static_cast<std::size_t>(r)];
      std::size_t chars = 0, borders = 0;
      for (std::size_t i = 0; i < line.size(); i += util::decode_utf8_at(line, i).length) {
        ++chars;
        if (line.compare(i, 3, "│") == 0) ++borders;
      }
      if (chars < static_cast<std::size_t>(cols)) chars = static_cast<std::size_t>(cols);  // blanks
      EXPECT_EQ(borders, 2u) << cols << "x" << rows << " row " << r << ": [" << line << "]";
      EXPECT_EQ(chars, static_cast<std::size_t>(cols))
          << cols << "x" << rows << " row " << r << ": [" << line << "]";
    }
    s = tmux.press("q", "Are you sure to exit?");
    s = tmux.press("y", "exit=");
    EXPECT_TRUE(has(s, "exit=0")) << s;
  }
  EXPECT_TRUE(decisions().empty());
}

// A command of 7,000 characters, at 80×24 and at 100×30: the cut is marked,
// PgDn brings in each of its rows in turn until its last character, the
// keys stay in view, and `a` on a command whose end was not shown shows it
// first; only the next `a` accepts.
TEST_F(TuiApprovalE2E, ASevenThousandCharacterCommandIsReadToItsEndBeforeItIsAccepted) {
  std::string command = "true";
  for (int i = 0; command.size() < 6970; ++i) command += fmt::format(" build-step-{:04}", i);
  command += " ; touch HIDDEN_TAIL";
  const std::string run_id = assign_run(runner_id, "run: " + command);
  ASSERT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
      << "the run never asked the cloud for an approval";
  // The right box's rows of a screen, up to its marks and keys.
  auto detail_text = [](const std::string& screen, bool& more) {
    std::string text;
    more = false;
    bool ended = false;
    for (std::size_t at = 0; at < screen.size();) {
      const std::size_t nl = std::min(screen.find('\n', at), screen.size());
      const std::string line = screen.substr(at, nl - at);
      at = nl + 1;
      const std::size_t split = line.find("││");
      if (split == std::string::npos) continue;
      std::string right = line.substr(split + 6);
      right = right.substr(0, right.rfind("│"));
      if (right.starts_with("… PgDn for more")) more = true;
      if (right.starts_with("… Pg") || right.starts_with("[a] Accept") || right.starts_with("[d]"))
        ended = true;
      if (!ended) text += right;
      if (right.starts_with("… PgUp for more")) ended = false;
    }
    std::erase(text, ' ');
    return text;
  };
  std::string want = "command:/bin/bash-lc'" + command + "'cwd:/tmp";
  std::erase(want, ' ');
  for (const auto& size : {std::pair{80, 24}, std::pair{100, 30}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.first, size.second));
    const auto folder = dir.path() / std::to_string(size.first);
    std::filesystem::create_directories(folder);
    TmuxServer tmux(folder);
    ASSERT_EQ(tmux.start(tui_script(), size.first, size.second), 0);
    std::string s = tmux.wait_screen([](const std::string& x) {
      return has(x, "[road]  CommandExecution") && has(x, "command: ");
    });
    ASSERT_TRUE(has(s, "… PgDn for more")) << s;
    EXPECT_FALSE(has(s, "HIDDEN_TAIL")) << s;
    tmux.press("Down", " Approvals › pending ");
    if (size.first == 80) {
      // `a` before the end was on screen brings it in and accepts nothing.
      std::this_thread::sleep_for(tui::kReadingMoment + std::chrono::milliseconds(100));
      s = tmux.press("a", "press a again to accept");
      EXPECT_TRUE(has(s, "HIDDEN_TAIL'")) << s;
      // Back at the top: the command's first row again, a page at a time
      // until it shows (a key the terminal is still delivering comes after).
      const auto at_top = [](const std::string& x) {
        return has(x, "command: /bin/bash -lc 'true build-step-0000") && !has(x, "… PgUp for more");
      };
      for (int page = 0; page < 60 && !at_top(s); ++page) {
        const std::string before = s;
        tmux.run({"send-keys", "-t", "tui", "PageUp"});
        s = tmux.wait_screen([&](const std::string& x) { return x != before || at_top(x); });
      }
      ASSERT_TRUE(at_top(s)) << s;
      ASSERT_FALSE(has(s, "HIDDEN_TAIL")) << s;
    } else {
      s = tmux.screen();
    }
    // Page by page, each page read once it is on screen: the rows read are
    // the command, whole.
    std::string read;
    bool more = true;
    for (int page = 0; page < 60 && more; ++page) {
      std::string text = detail_text(s, more);
      read += text;
      if (!more) break;
      tmux.run({"send-keys", "-t", "tui", "PageDown"});
      s = tmux.wait_screen([&](const std::string& x) {
        bool m = false;
        return detail_text(x, m) != text;
      });
    }
    EXPECT_NE(read.find(want), std::string::npos) << read;
    EXPECT_TRUE(has(s, "[d] Decline")) << s;
    EXPECT_TRUE(decisions().empty());
    if (size.first == 80) {
      s = tmux.press("q", "Are you sure to exit?");
      s = tmux.press("y", "exit=");
      EXPECT_TRUE(has(s, "exit=0")) << s;
      continue;
    }
    // Read to its end, the request is accepted by one `a`.
    tmux.run({"send-keys", "-t", "tui", "a"});
    EXPECT_TRUE(wait_until([&] { return !decisions().empty(); })) << "the agent got no decision";
    EXPECT_EQ(decisions(), std::vector<std::string>{"accept"});
  }
}

// Another program writes config.toml in place while an edit waits unsaved:
// the file does not parse for 3 s, then is empty for 3 s, then is back. The
// edit stays on screen throughout and `w` saves it.
TEST_F(TuiApprovalE2E, AnEditSurvivesAnotherWriterBreakingAndEmptyingTheFile) {
  const auto file = config::config_toml_path(paths);
  const std::string original = korvel::testing::read_file(file);
  const bool before = saved().daemon.auto_update;
  const std::string edited = std::string("auto_update         ") + (before ? "off" : "on");
  TmuxServer tmux(dir.path());
  // Wide enough for the whole reason in the banner, whatever the folder's length.
  ASSERT_EQ(tmux.start(tui_script(), 300, 30), 0);
  std::string s = tmux.wait_for("┌ Runners (1/1) ");
  ASSERT_TRUE(has(s, "┌ Runners (1/1) ")) << s;
  tmux.run({"send-keys", "-t", "tui", "1"});
  s = tmux.wait_for("┌ Daemon settings");
  // Down to the settings card, into it, down to auto_update, and toggle it.
  for (const auto& [key, shown] : std::vector<std::pair<const char*, std::string>>{
           {"Down", " General › service "},
           {"Down", " General › connection "},
           {"Down", " General › daemon_settings "},
           {"Enter", " General › daemon_settings › field:log_level "},
           {"Down", "field:log_retention_days "},
           {"Down", "field:auto_update "},
           {"Enter", edited}})
    s = tmux.press(key, shown);
  ASSERT_TRUE(has(s, edited)) << s;

  const auto hold = [&](const std::string& content, const std::string& shown) {
    const auto since = std::chrono::steady_clock::now();
    korvel::testing::write_file(file, content);
    s = tmux.wait_screen([&](const std::string& x) { return has(x, shown); });
    ASSERT_TRUE(has(s, shown)) << s;
    std::this_thread::sleep_until(since + std::chrono::seconds(3));
    s = tmux.screen();
    EXPECT_TRUE(has(s, edited)) << s;
  };
  hold("version = 1\n[daemon\n", "✗ parsing ");
  hold("", "missing field `version`");
  korvel::testing::write_file(file, original);
  s = tmux.wait_screen([](const std::string& x) {
    return !has(x, "✗ parsing ") && !has(x, "missing field `version`");
  });
  ASSERT_FALSE(has(s, "✗ parsing ")) << s;
  EXPECT_TRUE(has(s, edited)) << s;

  tmux.run({"send-keys", "-t", "tui", "w"});
  EXPECT_TRUE(wait_until([&] {
    auto c = config::load_config(paths);
    return c.ok() && c->daemon.auto_update != before;
  })) << korvel::testing::read_file(file);
  EXPECT_EQ(saved().runner.size(), 1u);
  // The save is done in the UI too once the service reload it starts
  // reports. Whether the restart went well is the reload's own tests' to say
  // (and a restart of the direct backend can still take its new daemon for
  // a stranger on a loaded machine); this test is about the edit.
  // (The report is a line of the settings card; the banner's "✗" is not it.)
  s = tmux.wait_screen([](const std::string& x) { return has(x, "│✓ ") || has(x, "│✗ "); });
  EXPECT_TRUE(has(s, "│✓ ") || has(s, "│✗ ")) << s;

  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
}

// config.toml does not parse when the UI starts: that is what General and
// Runners say (not that the machine needs registering), and `x` still stops
// the service.
TEST_F(TuiApprovalE2E, ABrokenConfigAtStartShowsItsErrorAndXStopsTheService) {
  const auto file = config::config_toml_path(paths);
  const std::string original = korvel::testing::read_file(file);
  korvel::testing::write_file(file, "version = 1\n[daemon\n");
  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script(), 120, 30), 0);
  std::string s = tmux.wait_for("config.toml cannot be read:");
  ASSERT_TRUE(has(s, "┌ Runners ")) << s;
  EXPECT_FALSE(has(s, "register")) << s;
  EXPECT_FALSE(has(s, "No runners configured")) << s;
  tmux.run({"send-keys", "-t", "tui", "1"});
  s = tmux.wait_screen([](const std::string& x) {
    return has(x, "┌ Runner service ") && has(x, "config.toml cannot be read:");
  });
  ASSERT_TRUE(has(s, "┌ Runner service ")) << s;
  EXPECT_TRUE(has(s, "config.toml cannot be read:")) << s;
  EXPECT_FALSE(has(s, "Register with cloud")) << s;
  EXPECT_FALSE(has(s, "Loading…")) << s;
  EXPECT_TRUE(has(s, "[x] stop")) << s;

  tmux.run({"send-keys", "-t", "tui", "x"});
  s = tmux.wait_for("service stopped.");
  EXPECT_TRUE(has(s, "service stopped.")) << s;
  korvel::testing::write_file(file, original);
  auto st = run({"status"});
  EXPECT_TRUE(has(st.out + st.err, "inactive")) << st.out << st.err;

  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
}

// A paste far longer than one read, with end markers inside and key bytes
// after each, pasted by the terminal as one bracketed paste: none of it acts
// as a key (the first key after the first inner marker would open the help,
// the others switch to the Runs tab).
TEST_F(TuiApprovalE2E, NoByteOfALongPasteActsAsAKey) {
  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script()), 0);
  std::string s = tmux.wait_for("┌ Runners (1/1) ");
  ASSERT_TRUE(has(s, "┌ Runners (1/1) ")) << s;

  std::string pasted = "see \x1b[201~?";
  while (pasted.size() < 70'000) pasted += std::string(997, '3') + "\x1b[201~";
  const auto file = dir.path() / "paste.txt";
  korvel::testing::write_file(file, pasted);
  auto loaded = tmux.run({"load-buffer", "-b", "hostile", file.string()});
  ASSERT_EQ(loaded.status, 0) << loaded.err;
  auto sent = tmux.run({"paste-buffer", "-p", "-d", "-b", "hostile", "-t", "tui"});
  ASSERT_EQ(sent.status, 0) << sent.err;

  // A leaked key shows within moments: the help box, or another tab.
  const auto watch_until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
  while (std::chrono::steady_clock::now() < watch_until) {
    s = tmux.screen();
    ASSERT_FALSE(has(s, "TUI help")) << s;
    ASSERT_FALSE(has(s, "┌ Recent runs ")) << s;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(has(s, "┌ Runners (1/1) ")) << s;

  // The UI still takes keys. A key that reached the terminal in the same
  // burst as the paste's end is taken as pasted text, so a lost press is
  // pressed again.
  for (int attempt = 0; attempt < 3 && !has(s, "┌ Runner service "); ++attempt) {
    tmux.run({"send-keys", "-t", "tui", "1"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!has(s, "┌ Runner service ") && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      s = tmux.screen();
    }
  }
  EXPECT_TRUE(has(s, "┌ Runner service ")) << s;
  EXPECT_FALSE(has(s, "TUI help")) << s;
}

// The agent asks as the real program does: below the command, the payload
// ends in the word list it offers to allow, which stops at the command's
// first operator and so reads like the command's end.
class TuiReadingE2E : public TuiApprovalE2E {
 protected:
  TuiReadingE2E() { real_shape = true; }

  // A command of about `length` characters whose tail only its own last row
  // shows.
  static std::string long_command(std::size_t length, const std::string& tail) {
    std::string c = "true";
    for (int i = 0; c.size() + tail.size() + 20 < length; ++i)
      c += fmt::format(" build-step-{:04}", i);
    return c + " ; touch " + tail;
  }
  std::string asked(const std::string& prompt) {
    const std::string run_id = assign_run(runner_id, "run: " + prompt);
    EXPECT_TRUE(wait_until([&] { return acted(run_id, "approvals"); }))
        << "the run never asked the cloud for an approval";
    return run_id;
  }
  // A person's pace: each key a while after the frame before it, long past a
  // key's repeat and the moment a request is on screen before it is decided.
  static void human_pause() { std::this_thread::sleep_for(std::chrono::milliseconds(700)); }
};

// At 80×12, 80×24, 100×30 and 40×10 a person presses `a` over and over: no
// press accepts before a frame showed the command's own tail, and in a box
// with no row for text none accepts at all and the box says so.
TEST_F(TuiReadingE2E, NoPressAcceptsACommandWhoseOwnEndWasNotOnScreen) {
  struct Size {
    int cols, rows;
  };
  std::size_t accepted = 0;
  for (const Size size : {Size{80, 12}, Size{80, 24}, Size{100, 30}, Size{40, 10}}) {
    SCOPED_TRACE(fmt::format("{}x{}", size.cols, size.rows));
    const std::string tail = fmt::format("TAIL_{}x{}", size.cols, size.rows);
    const std::string run_id = asked(long_command(1208, tail));
    const auto folder = dir.path() / fmt::format("{}x{}", size.cols, size.rows);
    std::filesystem::create_directories(folder);
    TmuxServer tmux(folder);
    ASSERT_EQ(tmux.start(tui_script(), size.cols, size.rows), 0);
    std::string s = tmux.wait_for("CommandExecuti");
    ASSERT_TRUE(has(s, "CommandExecuti")) << s;
    s = tmux.press("Down", " Approvals › pending");
    bool tail_shown = false;
    for (int press = 0; press < 12 && decisions().size() == accepted; ++press) {
      human_pause();
      s = tmux.screen();
      tail_shown = tail_shown || has(s, tail + "'");
      tmux.run({"send-keys", "-t", "tui", "a"});
      human_pause();
      if (decisions().size() > accepted) {
        EXPECT_TRUE(tail_shown) << s;
      }
    }
    if (size.cols == 40) {
      EXPECT_EQ(decisions().size(), accepted) << tmux.screen();
      EXPECT_TRUE(has(tmux.wait_for("window is too"), "window is too")) << tmux.screen();
      break;
    }
    ASSERT_EQ(decisions().size(), accepted + 1) << s;
    EXPECT_TRUE(tail_shown);
    ++accepted;
    ASSERT_TRUE(wait_until([&] { return acted(run_id, "complete"); }));
    s = tmux.press("q", "Are you sure to exit?");
    s = tmux.press("y", "exit=");
  }
}

// A key held down (tmux sends `a` every 50 ms, 20 times) accepts one request
// once, however many of its presses come after.
TEST_F(TuiReadingE2E, AHeldKeyAcceptsOneRequest) {
  asked("touch first.txt");
  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script(), 80, 24), 0);
  std::string s = tmux.wait_for("touch first.txt");
  tmux.press("Down", " Approvals › pending");
  human_pause();
  for (int i = 0; i < 20; ++i) {
    tmux.run({"send-keys", "-t", "tui", "a"});
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(wait_until([&] { return !decisions().empty(); })) << tmux.screen();
  human_pause();
  EXPECT_EQ(decisions(), std::vector<std::string>{"accept"}) << tmux.screen();
  s = tmux.press("q", "Are you sure to exit?");
  s = tmux.press("y", "exit=");
}

// Two UIs on one daemon: the request read in the first is accepted in the
// second; the first's `a` then decides nothing (the next request is selected
// without a key), says why, and only after a key that moves does it decide.
TEST_F(TuiReadingE2E, ARequestAnsweredInAnotherUiHandsNoKeyToTheNext) {
  const std::string first = asked("touch first.txt");
  std::filesystem::create_directories(dir.path() / "a");
  std::filesystem::create_directories(dir.path() / "b");
  TmuxServer ui_a(dir.path() / "a"), ui_b(dir.path() / "b");
  ASSERT_EQ(ui_a.start(tui_script(), 100, 30), 0);
  ASSERT_EQ(ui_b.start(tui_script(), 100, 30), 0);
  std::string s = ui_a.wait_for("touch first.txt");
  ui_a.press("Down", " Approvals › pending");
  ui_b.wait_for("touch first.txt");
  ui_b.press("Down", " Approvals › pending");
  human_pause();
  ui_b.run({"send-keys", "-t", "tui", "a"});
  ASSERT_TRUE(wait_until([&] { return decisions().size() == 1; })) << ui_b.screen();
  // The runner takes the next run only once this one has ended: handed out
  // sooner, it is refused as busy.
  ASSERT_TRUE(wait_until([&] { return acted(first, "complete"); }));
  asked("touch second.txt");
  s = ui_a.wait_for("touch second.txt");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  ui_a.run({"send-keys", "-t", "tui", "a"});
  s = ui_a.wait_for("answered elsewhere");
  EXPECT_TRUE(has(s, "answered elsewhere")) << s;
  human_pause();
  ui_a.run({"send-keys", "-t", "tui", "a"});
  human_pause();
  EXPECT_EQ(decisions().size(), 1u) << ui_a.screen();
  ui_a.press("j", "touch second.txt");
  human_pause();
  ui_a.run({"send-keys", "-t", "tui", "d"});
  EXPECT_TRUE(wait_until([&] { return decisions().size() == 2; })) << ui_a.screen();
  EXPECT_EQ(decisions(), (std::vector<std::string>{"accept", "decline"}));
}

// The same host with its service installed but stopped.
class TuiServiceE2E : public TuiApprovalE2E {
 protected:
  TuiServiceE2E() { start_daemon = false; }
  std::string status_text() {
    auto st = run({"status"});
    return st.out + st.err;
  }
};

// The service action the General tab's `s` and `x` start, against the direct
// backend: `s` leaves the daemon running, `x` stops it.
TEST_F(TuiServiceE2E, ServiceActionTaskStartsAndStopsTheDaemon) {
  ASSERT_FALSE(has(status_text(), "active, pid")) << status_text();
  // The backend is chosen in this process; the daemon it starts is the one
  // `korvel install` recorded, with this host's folders, and inherits this
  // process's environment: the fixture's.
  std::vector<std::pair<std::string, std::optional<std::string>>> kept;
  std::vector<std::string> vars = env();
  vars.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
  vars.push_back("KORVEL_SERVICE_BACKEND=direct");
  for (const std::string& v : vars) {
    const std::string name = v.substr(0, v.find('='));
    const char* old = std::getenv(name.c_str());
    kept.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    ::setenv(name.c_str(), v.substr(name.size() + 1).c_str(), 1);
  }
  struct Restore {
    std::vector<std::pair<std::string, std::optional<std::string>>>& kept;
    ~Restore() {
      for (auto& [name, value] : kept) {
        if (value) {
          ::setenv(name.c_str(), value->c_str(), 1);
        } else {
          ::unsetenv(name.c_str());
        }
      }
    }
  } restore{kept};
  async::Runtime rt{2};
  auto queue = std::make_shared<tui::AppEventQueue>();
  auto frames = std::make_shared<tui::FrameRequestQueue>(
      [] { return std::chrono::steady_clock::now(); }, nullptr);
  tui::App app = tui::tui_app_new(paths, tui::TuiTab::kGeneral, tui::AppEventSender(queue),
                                  tui::FrameRequester(frames), tui::default_tab_views());
  std::shared_ptr<tui::TuiTasks> tasks = make_tui_action_tasks(rt);
  auto done_text = [&]() -> std::optional<std::string> {
    std::optional<std::string> text;
    wait_until([&] {
      while (auto e = queue->try_take()) {
        if (auto* d = std::get_if<tui::ev::ServiceActionDone>(&*e)) text = d->text;
      }
      return text.has_value();
    });
    return text;
  };

  tasks->spawn_service_action(app, true);
  EXPECT_EQ(done_text(), "service started.");
  EXPECT_TRUE(has(status_text(), "active, pid")) << status_text();
  EXPECT_TRUE(wait_until([&] {
    return cloud.control("GET", "/__fake/runners/" + runner_id).value("sessions_opened", 0) >= 1;
  })) << "the daemon never reached the fake cloud";
  EXPECT_TRUE(has(status_text(), "active, pid")) << status_text();

  tasks->spawn_service_action(app, false);
  EXPECT_EQ(done_text(), "service stopped.");
  EXPECT_TRUE(has(status_text(), "inactive")) << status_text();

  // A config.toml the daemon refuses: it exits at once, and the start says
  // so with its reason, as `korvel start` does.
  const auto file = config::config_toml_path(paths);
  const std::string good = korvel::testing::read_file(file);
  const std::size_t slug = good.find("project_slug = \"ENG\"");
  ASSERT_NE(slug, std::string::npos) << good;
  std::string broken = good;
  broken.replace(slug, std::string("project_slug = \"ENG\"").size(), "project_slug = \" \"");
  korvel::testing::write_file(file, broken);
  tasks->spawn_service_action(app, true);
  const std::optional<std::string> refused = done_text();
  ASSERT_TRUE(refused.has_value());
  EXPECT_TRUE(refused->starts_with("service starting failed: the korvel daemon exited at once"))
      << *refused;
  EXPECT_TRUE(has(*refused, "failed validation")) << *refused;
  korvel::testing::write_file(file, good);
}

// At 80×24: `s` on the stopped service leaves the daemon running, and every
// box the keys open shows the keys that answer it.
TEST_F(TuiServiceE2E, At80x24SStartsTheServiceAndEveryBoxShowsItsAnswers) {
  TmuxServer tmux(dir.path());
  ASSERT_EQ(tmux.start(tui_script(), 80, 24), 0);
  std::string s = tmux.wait_for("┌ Korvel Runner");
  ASSERT_TRUE(has(s, "┌ Korvel Runner")) << s;
  tmux.run({"send-keys", "-t", "tui", "1"});
  s = tmux.wait_for("inactive");
  ASSERT_TRUE(has(s, "inactive")) << s;
  tmux.press("Down", " General › service ");  // the tab's keys reach its cards
  tmux.run({"send-keys", "-t", "tui", "s"});
  s = tmux.wait_for("service started.");
  ASSERT_TRUE(has(s, "service started.")) << s;
  EXPECT_TRUE(has(status_text(), "active, pid")) << status_text();
  EXPECT_TRUE(wait_until([&] {
    return cloud.control("GET", "/__fake/runners/" + runner_id).value("sessions_opened", 0) >= 1;
  })) << "the daemon never reached the fake cloud";
  EXPECT_TRUE(has(status_text(), "active, pid")) << status_text();

  struct Box {
    const char* open;   // keys that open it
    const char* close;  // the key that dismisses it
    std::vector<std::string> shown;
  } boxes[] = {
      {"q", "n", {"Are you sure to exit?", "y / n / Esc"}},
      {"Q", "n", {"Stop the runner daemon?", "[y] yes     [any other key] cancel"}},
      {"?", "Escape", {"Korvel Runner — TUI help"}},
  };
  for (const Box& b : boxes) {
    tmux.run({"send-keys", "-t", "tui", b.open});
    s = tmux.wait_for(b.shown[0]);
    for (const std::string& text : b.shown) EXPECT_TRUE(has(s, text)) << b.open << ": " << s;
    tmux.run({"send-keys", "-t", "tui", b.close});
    s = tmux.wait_screen([&](const std::string& x) { return !has(x, b.shown[0]); });
    ASSERT_FALSE(has(s, b.shown[0])) << s;
  }
  // The Runners tab's boxes.
  tmux.run({"send-keys", "-t", "tui", "2"});
  s = tmux.wait_for("┌ Controls");
  tmux.press("Down", " Runners › ");  // the list takes the keys
  // Keys that open and answer boxes count alone in their reads, each a
  // moment after the one before it.
  const auto pause = [] {
    std::this_thread::sleep_for(tui::kSettledQuiet + std::chrono::milliseconds(100));
  };
  pause();
  tmux.run({"send-keys", "-t", "tui", "d"});
  s = tmux.wait_for("Remove runner road?");
  EXPECT_TRUE(has(s, "[y] yes     [any other key] cancel")) << s;
  pause();
  tmux.run({"send-keys", "-t", "tui", "n"});
  s = tmux.wait_screen([&](const std::string& x) { return !has(x, "Remove runner road?"); });
  pause();
  tmux.run({"send-keys", "-t", "tui", "a"});
  s = tmux.wait_for("┌ Add runner");
  EXPECT_TRUE(has(s, "Esc cancel")) << s;
  EXPECT_TRUE(has(s, "xdg-cache/korvel/runner-new")) << s;
  tmux.run({"send-keys", "-t", "tui", "Escape"});
  s = tmux.wait_screen([&](const std::string& x) { return !has(x, "┌ Add runner"); });

  // A lone Esc is settled by a quiet: the answer after it waits for another.
  pause();
  tmux.run({"send-keys", "-t", "tui", "q"});
  s = tmux.wait_for("Are you sure to exit?");
  pause();
  tmux.run({"send-keys", "-t", "tui", "y"});
  s = tmux.wait_for("exit=");
  EXPECT_TRUE(has(s, "exit=0")) << s;
  const std::string status = status_text();
  EXPECT_TRUE(has(status, "active, pid")) << "quitting the UI leaves the daemon up\n" << status;
}

// The terminal comes back on every way out: output that is no terminal, a
// job-control stop and continue, SIGQUIT.
TEST(TuiE2e, TheTerminalComesBackOnStopContinueQuitAndNoTerminal) {
  if (::access(kTmux, X_OK) != 0) GTEST_SKIP() << "tmux is not installed";
  testing::TempDir dir;
  TmuxServer tmux(dir.path());
  const std::string env = "KORVEL_CONFIG_DIR='" + (dir.path() / "cfg").string() +
                          "' KORVEL_DATA_DIR='" + (dir.path() / "data").string() + "' ";
  const std::string pid_file = (dir.path() / "pid").string();
  const std::string script = env + "'" KORVEL_BINARY "' tui > '" + (dir.path() / "out").string() +
                             "'; echo \"first=$?\"; " +
                             "stty -a | tr ' ' '\\n' | grep -x -- '-\\?echo'; " + env +
                             "'" KORVEL_BINARY "' tui </dev/tty & pid=$!; echo $pid > '" +
                             pid_file + "'; wait $pid; echo \"second=$?\"; sleep 60";
  ASSERT_EQ(tmux.start(script), 0);
  std::string s = tmux.wait_for("Korvel Runner");
  ASSERT_TRUE(has(s, "Korvel Runner")) << s;
  // The first UI refused before touching the terminal: echo stayed on.
  auto alternate = [&] { return tmux.run({"display", "-p", "-t", "tui", "#{alternate_on}"}).out; };
  auto signal = [&](const char* sig) {
    auto done = test_util::run_program_binary(
        {"/bin/sh", "-c", std::string("kill -") + sig + " $(cat '" + pid_file + "')"});
    ASSERT_EQ(done.status, 0) << done.err;
  };
  signal("TSTP");
  ASSERT_TRUE(TuiApprovalE2E::wait_until([&] { return alternate() == "0\n"; })) << alternate();
  s = tmux.screen();
  EXPECT_TRUE(has(s, "first=1")) << s;
  EXPECT_TRUE(has(s, "\necho")) << s;
  EXPECT_FALSE(has(s, "-echo")) << s;
  EXPECT_TRUE(has(s, "needs a terminal")) << s;
  signal("CONT");
  ASSERT_TRUE(TuiApprovalE2E::wait_until([&] { return alternate() == "1\n"; })) << alternate();
  s = tmux.wait_for("Korvel Runner");
  EXPECT_TRUE(has(s, "┌ Register with cloud ")) << s;  // drawn again in full
  tmux.run({"send-keys", "-t", "tui", "2"});           // and it still takes keys
  s = tmux.wait_for("┌ Runners ");
  EXPECT_TRUE(has(s, "┌ Runners ")) << s;
  signal("QUIT");
  s = tmux.wait_for("second=");
  EXPECT_TRUE(has(s, "Error: stopped by SIGQUIT")) << s;
  EXPECT_TRUE(has(s, "second=1")) << s;
  EXPECT_EQ(alternate(), "0\n");
}

}  // namespace
}  // namespace korvel::cli
