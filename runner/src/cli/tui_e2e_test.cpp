// The real binary's `tui` inside a terminal emulator (tmux): the first frame,
// a tab switch, the help box, quitting, and the terminal given back.
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "cli/process_test_util.h"
#include "testing/support/temp_dir.h"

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
  int start(const std::string& script) {
    std::string quoted = "'";
    for (char c : script) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    quoted += "'";
    const std::string cmd = std::string(kTmux) + " -S '" + socket_ + "'" +
                            " -f /dev/null new-session -d -s tui -x 100 -y 30 /bin/sh -c " +
                            quoted + " </dev/null >/dev/null 2>&1";
    return std::system(cmd.c_str());
  }
  std::string screen() { return run({"capture-pane", "-p", "-t", "tui"}).out; }
  // Polls the screen (bounded) until `pred` holds; returns the last screen.
  template <typename Pred>
  std::string wait_screen(Pred pred) {
    std::string s;
    for (int i = 0; i < 200; ++i) {
      s = screen();
      if (pred(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return s;
  }
  std::string wait_for(const std::string& text) {
    return wait_screen([&](const std::string& s) { return s.find(text) != std::string::npos; });
  }

 private:
  std::string socket_;
};

bool has(const std::string& screen, const std::string& text) {
  return screen.find(text) != std::string::npos;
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

}  // namespace
}  // namespace korvel::cli
