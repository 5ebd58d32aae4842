// The main loop on a pseudo-terminal: the console modes it sets and gives
// back, keys through the real decoder, and the ways out (quit, SIGTERM).
#include "tui/main_loop.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "testing/support/temp_dir.h"
#include "tui/approval_reading.h"
#include "tui/kit/cell_buffer.h"
#include "tui/kit/input_decoder.h"
#include "tui/tui_input.h"
#include "util/text.h"

namespace korvel::tui {
namespace {

using namespace std::chrono_literals;

// What a terminal shows after the UI's output: only the sequences the UI
// writes are understood (cursor position, clear, styles and modes ignored).
class ScreenModel {
 public:
  ScreenModel(std::uint16_t cols, std::uint16_t rows)
      : cols_(cols), cells_(std::size_t{cols} * rows, " ") {}
  void feed(std::string_view b) {
    for (std::size_t i = 0; i < b.size();) {
      if (b[i] == '\x1b' && i + 1 < b.size() && b[i + 1] == '[') {
        std::size_t j = i + 2;
        while (j < b.size() && !(b[j] >= 0x40 && b[j] <= 0x7E)) ++j;
        if (j >= b.size()) return;
        const std::string params(b.substr(i + 2, j - i - 2));
        if (b[j] == 'H') {
          unsigned r = 1, c = 1;
          std::sscanf(params.c_str(), "%u;%u", &r, &c);
          y_ = r - 1;
          x_ = c - 1;
        } else if (b[j] == 'J') {
          std::fill(cells_.begin(), cells_.end(), " ");
        }
        i = j + 1;
        continue;
      }
      const util::DecodedChar d = util::decode_utf8_at(b, i);
      i += std::max<std::size_t>(d.length, 1);
      if (d.code_point < 0x20) continue;
      std::string sym;
      util::append_utf8(sym, d.code_point);
      const unsigned w = kit::char_width(d.code_point);
      if (x_ < cols_ && y_ * cols_ + x_ < cells_.size()) cells_[y_ * cols_ + x_] = sym;
      if (w == 2 && x_ + 1 < cols_) cells_[y_ * cols_ + x_ + 1] = "";
      x_ += w;
    }
  }
  std::string text() const {
    std::string out;
    for (std::size_t i = 0; i < cells_.size(); ++i) {
      out += cells_[i];
      if ((i + 1) % cols_ == 0) out += '\n';
    }
    return out;
  }

 private:
  std::size_t cols_;
  std::size_t x_ = 0, y_ = 0;
  std::vector<std::string> cells_;
};

class Pty {
 public:
  Pty() {
    winsize ws{};
    ws.ws_col = 100;
    ws.ws_row = 30;
    if (::openpty(&master_, &slave_, nullptr, nullptr, &ws) != 0) std::abort();
    reader_ = std::thread([this] {
      char buf[4096];
      while (true) {
        const ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard lock(m_);
        out_.append(buf, static_cast<std::size_t>(n));
        cv_.notify_all();
      }
    });
  }
  ~Pty() {
    ::close(slave_);
    ::close(master_);
    reader_.join();
  }
  int slave() const { return slave_; }
  void type(std::string_view bytes) {
    ASSERT_EQ(::write(master_, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  }
  // Waits (bounded) until the output seen since `from` contains `text`;
  // returns the position after it, or npos.
  std::size_t wait_for(std::string_view text, std::size_t from = 0) {
    std::unique_lock lock(m_);
    std::size_t pos = std::string::npos;
    cv_.wait_for(lock, 10s, [&] {
      pos = out_.find(text, from);
      return pos != std::string::npos;
    });
    return pos == std::string::npos ? pos : pos + text.size();
  }
  // Waits (bounded) until the screen the output draws shows `text`.
  bool wait_screen(std::string_view text) {
    std::unique_lock lock(m_);
    return cv_.wait_for(lock, 10s, [&] {
      ScreenModel screen(100, 30);
      screen.feed(out_);
      return screen.text().find(text) != std::string::npos;
    });
  }
  std::string output() {
    std::lock_guard lock(m_);
    return out_;
  }

 private:
  int master_ = -1, slave_ = -1;
  std::thread reader_;
  std::mutex m_;
  std::condition_variable cv_;
  std::string out_;
};

struct LoopRun {
  Pty pty;
  testing::TempDir dir;
  std::optional<Status> result;
  std::thread thread;
  termios before{};
  std::shared_ptr<TuiTasks> tasks = std::make_shared<TuiTasks>();

  void start(TuiTab tab = TuiTab::kGeneral) {
    ::tcgetattr(pty.slave(), &before);
    thread = std::thread([this, tab] {
      TuiOptions o;
      o.tasks = tasks;
      o.io = TerminalIo{pty.slave(), pty.slave()};
      o.hooks = {};  // the bare loop: Quit ends it without the exit box
      config::Paths paths{dir.path() / "cfg", dir.path() / "data", dir.path() / "data" / "runtime"};
      result = run_tui(paths, tab, std::move(o));
    });
  }
  void join() { thread.join(); }
  // A failed assertion leaves the loop running: close any box and quit.
  ~LoopRun() {
    if (!thread.joinable()) return;
    pty.type("\x1b");
    std::this_thread::sleep_for(50ms);
    pty.type("q");
    thread.join();
  }
  termios now() {
    termios t{};
    ::tcgetattr(pty.slave(), &t);
    return t;
  }
};

TEST(MainLoop, DrawsQuitsAndGivesTheConsoleBack) {
  LoopRun run;
  run.start(TuiTab::kRuns);
  std::size_t at = run.pty.wait_for("\x1b[?1049h\x1b[?2004h\x1b[?1004h");
  ASSERT_NE(at, std::string::npos);
  ASSERT_TRUE(run.pty.wait_screen("┌ Korvel Runner ─"));
  // Raw mode is on: no echo, no line editing, Ctrl+C is a key.
  const termios raw = run.now();
  EXPECT_EQ(raw.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
  EXPECT_EQ(raw.c_iflag & IXON, 0u);

  run.pty.type("?");
  ASSERT_TRUE(run.pty.wait_screen("Korvel Runner — TUI help"));
  run.pty.type("q");  // closes the help, does not quit
  run.pty.type("\x03");
  run.join();
  ASSERT_NE(run.pty.wait_for(std::string(kLeaveModes) + std::string(kShowCursor), at),
            std::string::npos);
  ASSERT_TRUE(run.result.has_value());
  EXPECT_TRUE(run.result->ok()) << run.result->error().full();
  const std::string out = run.pty.output();
  const std::string tail = std::string(kLeaveModes) + std::string(kShowCursor);
  ASSERT_GE(out.size(), tail.size());
  EXPECT_EQ(out.substr(out.size() - tail.size()), tail);
  const termios after = run.now();
  EXPECT_EQ(after.c_lflag, run.before.c_lflag);
  EXPECT_EQ(after.c_iflag, run.before.c_iflag);
}

// A lone ESC is settled as the Esc key after a short wait, while an arrow key
// written in two pieces back to back still arrives as one key (how sequences
// split across reads join is the decoder's table test; a sleep between the
// pieces would race the wait on a loaded machine). With the focus on
// "recent_runs", Esc empties the focus path, which the footer shows.
TEST(MainLoop, LoneEscIsSettledAndSplitSequencesJoin) {
  LoopRun run;
  run.start(TuiTab::kRuns);
  ASSERT_TRUE(run.pty.wait_screen("q exit"));
  run.pty.type("\x1b");
  run.pty.type("[B");
  ASSERT_TRUE(run.pty.wait_screen(" Runs › recent_runs "));
  run.pty.type("\x1b");  // Esc alone: focus goes up
  EXPECT_TRUE(run.pty.wait_screen(" [1]General [2]Runners"));
  run.pty.type("q");
  run.join();
  EXPECT_TRUE(run.result->ok());
}

// One approval waits; the decisions the loop starts are recorded.
struct OneApprovalTasks : TuiTasks {
  void spawn_approvals_load(App& app) override {
    ipc::ApprovalRecord a;
    a.approval_id = "call-1";
    a.kind = ipc::ApprovalKind::CommandExecution;
    a.payload = {{"command", "rm -rf build"}};
    app.events.post(ev::ApprovalsLoaded{std::vector<ipc::ApprovalRecord>{a}});
  }
  void spawn_approval_decision(App&, const ev::DecideApproval& d,
                               std::optional<std::string>) override {
    std::lock_guard lock(m);
    decided.push_back(d.approval_id);
    cv.notify_all();
  }
  std::vector<std::string> decisions() {
    std::lock_guard lock(m);
    return decided;
  }
  // Waits (bounded) for a decision.
  bool wait_decision() {
    std::unique_lock lock(m);
    return cv.wait_for(lock, 10s, [&] { return !decided.empty(); });
  }
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::string> decided;
};

// Terminal replies reach the real loop through a pseudo-terminal in two
// writes with a pause between, cut right after the ESC (as the fault showed)
// or inside: none answers the waiting approval or leaves the Approvals tab
// ("1".."3" would switch, "a"/"d" decide); then an "a" typed alone does
// decide. A pause the writer overslept past the loop's wait for a
// sequence's end is not the case under test: that round is done again.
TEST(MainLoop, RepliesCutWithPausesNeitherDecideNorSwitchTabs) {
  struct Trial {
    std::string reply;
    std::size_t cut;
    std::chrono::milliseconds pause;
  };
  const std::string osc_bel = "\x1b]11;rgb:4a4a/4a4a/4a4a\x07";
  const std::string osc_st = "\x1b]11;rgb:4a4a/4a4a/4a4a\x1b\\";
  const std::string dcs = "\x1bP1+r544e=746d75782d323536636f6c6f72\x1b\\";
  const std::string csi = "\x1b[?62;1;4c";
  std::vector<Trial> trials;
  for (const std::string& r : {osc_bel, osc_st, dcs, csi}) {
    for (auto pause : {60ms, 250ms}) {
      trials.push_back({r, 1, pause});
      trials.push_back({r, r.size() / 2, pause});
    }
  }
  for (const Trial& t : trials) {
    bool done = false;
    for (int attempt = 0; attempt < 5 && !done; ++attempt) {
      LoopRun run;
      auto tasks = std::make_shared<OneApprovalTasks>();
      run.tasks = tasks;
      run.start(TuiTab::kApprovals);
      ASSERT_TRUE(run.pty.wait_screen("Approvals (1)"));
      run.pty.type(t.reply.substr(0, t.cut));
      const auto written = std::chrono::steady_clock::now();
      std::this_thread::sleep_for(t.pause);
      const auto gap = std::chrono::steady_clock::now() - written;
      run.pty.type(t.reply.substr(t.cut));
      // Overslept past the longest pause a reply may take (250 ms, and a
      // little): not the case under test.
      if (gap >= 280ms) continue;
      // Down focuses the list; the footer then names the tab, once every
      // byte before it was handled.
      run.pty.type("\x1b[B");
      ASSERT_TRUE(run.pty.wait_screen(" Approvals › pending ")) << t.cut << " " << t.pause.count();
      EXPECT_TRUE(tasks->decisions().empty()) << t.cut << " " << t.pause.count();
      // A person's pause (the request has been on screen a moment since),
      // then the key by itself.
      std::this_thread::sleep_for(std::max<std::chrono::milliseconds>(kBurstGap, kReadingMoment) +
                                  20ms);
      run.pty.type("a");
      EXPECT_TRUE(tasks->wait_decision()) << "an `a` typed alone decided nothing:\n"
                                          << [&] {
                                               ScreenModel screen(100, 30);
                                               screen.feed(run.pty.output());
                                               return screen.text();
                                             }();
      EXPECT_EQ(tasks->decisions(), std::vector<std::string>{"call-1"});
      done = true;
    }
    EXPECT_TRUE(done) << "the writer never paused short of the loop's wait";
  }
}

// Through the real loop, written with pauses: a colour reply's body, 1.1 s,
// "a4a", 600 ms, "a", its end, decides nothing (the string is dropped by the
// quiet, its rest with it, and the first key alone after the quiet only
// starts the moment again); a key held down (20 presses 50 ms apart) decides
// once; Esc, then d a moment later, declines. A writer that overslept so much
// that the pauses no longer hold is not the case under test: done again.
TEST(MainLoop, RepliesWithThreePausesAndAHeldKeyDecideAtMostOnce) {
  using Clock = std::chrono::steady_clock;
  bool done = false;
  for (int attempt = 0; attempt < 5 && !done; ++attempt) {
    LoopRun run;
    auto tasks = std::make_shared<OneApprovalTasks>();
    run.tasks = tasks;
    run.start(TuiTab::kApprovals);
    ASSERT_TRUE(run.pty.wait_screen("Approvals (1)"));
    run.pty.type("\x1b[B");
    ASSERT_TRUE(run.pty.wait_screen(" Approvals › pending "));
    std::this_thread::sleep_for(kReadingMoment + 100ms);
    const auto start = Clock::now();
    run.pty.type("\x1b]11;rgb:4");
    std::this_thread::sleep_for(1100ms);
    const auto second = Clock::now();
    run.pty.type("a4a");
    std::this_thread::sleep_for(600ms);
    const auto third = Clock::now();
    run.pty.type("a");
    run.pty.type("a4a/4a4a\x07");
    // The string's wait is 1 s and the quiet 500 ms: the body must have been
    // settled before "a4a" and "a4a" within the quiet after it.
    if (second - start > 1400ms || third - second > 900ms) continue;
    // Nothing to wait for but time: a decision would have been started by now.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(tasks->decisions().empty());
    // A key that moves (it takes the mark of the first key after the quiet,
    // if the last `a` came with the reply's end), and a moment to read.
    run.pty.type("k");
    std::this_thread::sleep_for(kReadingMoment + 100ms);
    for (int i = 0; i < 20; ++i) {
      run.pty.type("a");
      std::this_thread::sleep_for(50ms);
    }
    ASSERT_TRUE(tasks->wait_decision());
    std::this_thread::sleep_for(kRepeatDistance + 200ms);
    EXPECT_EQ(tasks->decisions(), std::vector<std::string>{"call-1"});
    run.pty.type("\x1b");
    std::this_thread::sleep_for(kReadingMoment + 100ms);
    run.pty.type("d");
    std::unique_lock lock(tasks->m);
    EXPECT_TRUE(tasks->cv.wait_for(lock, 10s, [&] { return tasks->decided.size() == 2; }))
        << "d after a lone Esc was dropped";
    done = true;
  }
  EXPECT_TRUE(done) << "the writer never kept its pauses";
}

TEST(MainLoop, SigtermEndsTheLoopAndRestoresTheConsole) {
  LoopRun run;
  run.start();
  ASSERT_TRUE(run.pty.wait_screen("Korvel Runner"));
  ::kill(::getpid(), SIGTERM);
  run.join();
  ASSERT_FALSE(run.result->ok());
  EXPECT_EQ(run.result->error().full(), "stopped by SIGTERM");
  // The reader may not have the last bytes yet: wait for them (bounded).
  EXPECT_NE(run.pty.wait_for(std::string(kLeaveModes) + std::string(kShowCursor)),
            std::string::npos);
  EXPECT_EQ(run.now().c_lflag, run.before.c_lflag);
}

}  // namespace
}  // namespace korvel::tui

namespace korvel::tui {
namespace {

// A crash while the session is live (abort, an uncaught exception, a fault)
// gives the console back before the process dies: the display modes are left
// and the input mode is what it was.
TEST(TerminalSession, CrashPathRestoresTheConsole) {
  enum class Crash { kAbort, kUncaught, kSegv };
  for (Crash how : {Crash::kAbort, Crash::kUncaught, Crash::kSegv}) {
    int master = -1, slave = -1;
    ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    termios before{};
    ::tcgetattr(slave, &before);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto session = TuiSession::setup(TerminalIo{slave, slave});
      if (!session) ::_exit(3);
      if (how == Crash::kAbort) std::abort();
      if (how == Crash::kUncaught) std::thread([] { throw std::runtime_error("boom"); }).join();
      ::raise(SIGSEGV);
      ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFSIGNALED(status)) << static_cast<int>(how) << " status " << status;
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag) << static_cast<int>(how);
    std::string out;
    char buf[4096];
    ::close(slave);
    while (true) {
      const ssize_t n = ::read(master, buf, sizeof buf);
      if (n <= 0) break;
      out.append(buf, static_cast<std::size_t>(n));
    }
    ::close(master);
    const std::size_t entered = out.find(kEnterModes);
    ASSERT_NE(entered, std::string::npos) << static_cast<int>(how);
    EXPECT_NE(out.find(std::string(kLeaveModes) + std::string(kShowCursor), entered),
              std::string::npos)
        << static_cast<int>(how);
  }
}

// Output that is no terminal (`korvel tui > file`): refused before any mode
// changes, so the console keeps its echo and nothing lands in the file.
TEST(TerminalSession, RefusesANonTerminalBeforeChangingAnyMode) {
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_NONBLOCK), 0);
  termios before{};
  ::tcgetattr(slave, &before);
  for (TerminalIo io : {TerminalIo{slave, pipe_fds[1]}, TerminalIo{pipe_fds[0], slave}}) {
    auto session = TuiSession::setup(io);
    ASSERT_FALSE(session.ok());
    EXPECT_NE(session.error().full().find("needs a terminal"), std::string::npos)
        << session.error().full();
    termios after{};
    ::tcgetattr(slave, &after);
    EXPECT_EQ(after.c_lflag, before.c_lflag);
  }
  char buf[64];
  EXPECT_LT(::read(pipe_fds[0], buf, sizeof buf), 1) << "no escape sequences written";
  for (int fd : {master, slave, pipe_fds[0], pipe_fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace korvel::tui
