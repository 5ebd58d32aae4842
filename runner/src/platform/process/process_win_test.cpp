// Windows children, played by this test binary itself (testing/support/
// child_role.h): what they receive, what they write, how they end, and that
// nothing they start outlives their job.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <io.h>
#include <shellapi.h>
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>

#include "platform/command_line_win.h"
#include "platform/process/capture.h"
#include "platform/process/child.h"
#include "platform/process/orphans.h"
#include "platform/process/process_group.h"
#include "platform/process/program_lookup.h"
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"
#include "util/async/timeout.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::platform {
namespace process_win_test {

namespace asio = boost::asio;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Bytes as hex, so that what a child prints survives any console or line-end
// handling on its way back.
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Prints each argument it was given, in hex, one a line.
int argv_role(const std::vector<std::string>& args) {
  for (const auto& a : args) std::printf("%s\n", hex(a).c_str());
  return 0;
}

// Copies its input to its output, writes "err" to its error stream and exits
// with the code it was given.
int echo_role(const std::vector<std::string>& args) {
  _setmode(_fileno(stdin), _O_BINARY);
  std::string all;
  char buffer[4096];
  std::size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0) all.append(buffer, n);
  std::fwrite(all.data(), 1, all.size(), stdout);
  std::fputs("err", stderr);
  std::fflush(stdout);
  return args.empty() ? 0 : static_cast<int>(std::stoul(args[0]));
}

// Exits with the code it was given, as the system's 32-bit code.
int exit_role(const std::vector<std::string>& args) {
  std::fflush(stdout);
  ::ExitProcess(static_cast<UINT>(std::stoul(args.at(0))));
}

// Runs until it is ended (a test that fails to end it leaves it to its job).
int hang_role(const std::vector<std::string>&) {
  std::printf("ready\n");
  std::fflush(stdout);
  ::Sleep(120'000);
  return 0;
}

// The value of one variable, or "(unset)"; then its working folder.
int env_role(const std::vector<std::string>& args) {
  const char* value = std::getenv(args.at(0).c_str());
  std::printf("%s\n", value ? hex(value).c_str() : "(unset)");
  wchar_t dir[MAX_PATH];
  ::GetCurrentDirectoryW(MAX_PATH, dir);
  std::printf("%s\n", hex(util::path_to_utf8(std::filesystem::path(dir))).c_str());
  return 0;
}

// Starts a hanging child of its own through spawn, prints that child's id and
// waits to be ended. "leave": the child is left to run on when its handle
// goes, in this process's job (as a program's detached helper is);
// "lineage": the child belongs to a lineage of this process.
int parent_role(const std::vector<std::string>& args) {
  async::Runtime rt{1};
  Command c(util::path_to_utf8(korvel::testing::own_executable()));
  c.args(korvel::testing::child_role_args("hang", {})).set_stdout(Stdio::piped());
  for (const auto& a : args) {
    if (a == "leave") c.kill_on_drop(false);
    if (a == "lineage") c.lineage(new_lineage_tag());
  }
  auto child = spawn(c, rt.get_executor());
  if (!child.ok()) {
    std::fprintf(stderr, "%s\n", child.error().full().c_str());
    return 2;
  }
  auto out = child->take_stdout();
  std::string line;
  auto read = rt.block_on(out->read_line(line, 100));
  if (!read.ok() || line != "ready") return 3;
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  ::Sleep(120'000);
  return 0;
}

const bool registered = korvel::testing::register_child_role("argv", argv_role) &&
                        korvel::testing::register_child_role("echo", echo_role) &&
                        korvel::testing::register_child_role("exit", exit_role) &&
                        korvel::testing::register_child_role("hang", hang_role) &&
                        korvel::testing::register_child_role("env", env_role) &&
                        korvel::testing::register_child_role("parent", parent_role);

Command role(const std::string& name, const std::vector<std::string>& args = {}) {
  Command c(util::path_to_utf8(korvel::testing::own_executable()));
  c.args(korvel::testing::child_role_args(name, args));
  return c;
}

// Runs a body on the runtime; a body that hangs fails instead of stalling.
template <typename T>
T run(async::Runtime& rt, asio::awaitable<T> body) {
  auto r = rt.block_on(async::with_timeout(std::move(body), 60s, async::RealClock::instance()));
  if (!r) throw std::runtime_error("test body did not finish");
  if constexpr (!std::is_void_v<T>) return std::move(*r);
}

asio::awaitable<std::vector<std::string>> lines_of(PipeReader& reader) {
  std::vector<std::string> out;
  std::string line;
  while (true) {
    auto r = co_await reader.read_line(line, 1 << 20);
    if (!r.ok() || *r == LineRead::kEnd) co_return out;
    out.push_back(line);
  }
}

// Whether the process `pid` ends within a bound that only a fault reaches.
bool ends_soon(DWORD pid) {
  HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (!h) return true;  // already gone
  DWORD rc = ::WaitForSingleObject(h, 30'000);
  ::CloseHandle(h);
  return rc == WAIT_OBJECT_0;
}

class ProcessWin : public ::testing::Test {
 protected:
  async::Runtime rt{2};
};

TEST(CommandLine, QuotesAsTheRuntimeSplits) {
  struct Case {
    std::wstring arg;
    std::wstring quoted;
  } cases[] = {
      {L"plain", L"plain"},
      {L"", L"\"\""},
      {L"two words", L"\"two words\""},
      {L"tab\there", L"\"tab\there\""},
      {L"say \"hi\"", L"\"say \\\"hi\\\"\""},
      {L"C:\\dir\\", L"C:\\dir\\"},
      {L"C:\\my dir\\", L"\"C:\\my dir\\\\\""},
      {L"a\\\\\"b", L"\"a\\\\\\\\\\\"b\""},
      {L"back\\slash", L"back\\slash"},
      {L"\"", L"\"\\\"\""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(detail::quote_argument(c.arg), c.quoted);
    // The system's own splitter reads it back as the one argument.
    std::wstring line = L"prog " + detail::quote_argument(c.arg);
    int argc = 0;
    wchar_t** argv = ::CommandLineToArgvW(line.c_str(), &argc);
    ASSERT_NE(argv, nullptr);
    EXPECT_EQ(argc, 2);
    if (argc == 2) {
      EXPECT_EQ(std::wstring(argv[1]), c.arg);
    }
    ::LocalFree(argv);
  }
}

TEST_F(ProcessWin, ArgumentsArriveIntact) {
  const std::vector<std::string> args = {
      "plain",        "",         "two words", "say \"hi\"",     "C:\\dir\\",
      "C:\\my dir\\", "a\\\\\"b", "\\\\",      "tab\tand\nline", "héllo wörld ✓",
      " lead",        "trail ",   "\"",        "&|<>^%!"};
  auto got = run(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
    auto c = role("argv", args);
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    if (!child.ok()) throw std::runtime_error(child.error().full());
    auto out = *child->take_stdout();
    auto lines = co_await lines_of(out);
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && status->success());
    co_return lines;
  }());
  std::vector<std::string> expected;
  for (const auto& a : args) expected.push_back(hex(a));
  EXPECT_EQ(got, expected);
}

TEST_F(ProcessWin, StdinAndStdoutRoundTripUtf8) {
  const std::string input = "héllo\nwörld ✓\r\nno line end";
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = role("echo", {"7"});
    c.set_stdin(Stdio::piped()).set_stdout(Stdio::piped()).set_stderr(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok()) << child.error().full();
    if (!child.ok()) co_return;
    EXPECT_GT(child->pid(), 0);
    auto in = *child->take_stdin();
    auto out = *child->take_stdout();
    auto err = *child->take_stderr();
    auto written = co_await in.write_all(input);
    EXPECT_TRUE(written.ok());
    in.close();
    auto lines = co_await lines_of(out);
    EXPECT_EQ(lines, (std::vector<std::string>{"héllo", "wörld ✓\r", "no line end"}));
    auto err_lines = co_await lines_of(err);
    EXPECT_EQ(err_lines, (std::vector<std::string>{"err"}));
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok());
    if (status.ok()) {
      EXPECT_EQ(*status, ExitStatus::exited(7));
    }
  }());
}

TEST_F(ProcessWin, ExitCodesPassBitForBit) {
  const std::vector<std::pair<std::string, int>> cases = {
      {"0", 0}, {"3", 3}, {"255", 255}, {"4294967295", -1}, {"3221225477", -1073741819}};
  for (const auto& [code, expected] : cases) {
    const Command command = role("exit", {code});
    auto status = run(rt, [&]() -> asio::awaitable<Result<ExitStatus>> {
      auto child = spawn(command, co_await asio::this_coro::executor);
      if (!child.ok()) co_return Err(std::move(child).error());
      co_return co_await child->wait();
    }());
    ASSERT_TRUE(status.ok()) << status.error().full();
    EXPECT_EQ(*status, ExitStatus::exited(expected)) << code;
    EXPECT_FALSE(status->signal);
  }
}

TEST_F(ProcessWin, AHangingChildIsKilledWithExitCodeOne) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = role("hang");
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    auto out = *child->take_stdout();
    std::string line;
    auto first = co_await out.read_line(line, 100);
    EXPECT_TRUE(first.ok());
    EXPECT_EQ(line, "ready");
    // A termination request is no kill on Windows: the child still runs.
    EXPECT_TRUE(child->terminate().ok());
    auto still = child->try_wait();
    EXPECT_TRUE(still.ok() && !*still);
    EXPECT_TRUE(child->kill().ok());
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok());
    if (status.ok()) {
      EXPECT_EQ(*status, ExitStatus::exited(1));
    }
    // Killing what has exited is no failure.
    EXPECT_TRUE(child->kill().ok());
    auto rest = co_await lines_of(out);
    EXPECT_TRUE(rest.empty());
  }());
}

TEST_F(ProcessWin, KillingTheJobEndsWhatTheChildStarted) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = role("parent");
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    auto out = *child->take_stdout();
    std::string line;
    auto first = co_await out.read_line(line, 100);
    EXPECT_TRUE(first.ok());
    const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
    HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, grandchild);
    EXPECT_NE(h, nullptr);
    EXPECT_TRUE(child->kill().ok());
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && *status == ExitStatus::exited(1));
    if (h) {
      EXPECT_EQ(::WaitForSingleObject(h, 30'000), WAIT_OBJECT_0);
      // Ended by the kill of the job it is in, not by its own job's close.
      DWORD code = 0;
      EXPECT_TRUE(::GetExitCodeProcess(h, &code));
      EXPECT_EQ(code, 1u);
      ::CloseHandle(h);
    }
  }());
}

TEST_F(ProcessWin, DroppingTheHandleEndsTheChild) {
  DWORD pid = run(rt, [&]() -> asio::awaitable<DWORD> {
    auto c = role("hang");
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    if (!child.ok()) throw std::runtime_error(child.error().full());
    auto out = *child->take_stdout();
    std::string line;
    (void)co_await out.read_line(line, 100);
    co_return static_cast<DWORD>(child->pid());
  }());
  EXPECT_TRUE(ends_soon(pid));
}

// The parent is ended outright, with no chance to clean up: its job's last
// handle closes with it, and the job ends the child it started, whether that
// child ran in a job of its own or in its lineage's.
TEST(ProcessWinJob, NothingOutlivesAParentKilledOutright) {
  for (const char* how : {"own job", "lineage"}) {
    SCOPED_TRACE(how);
    std::vector<std::string> args;
    if (std::string(how) == "lineage") args = {"lineage"};
    auto parent = korvel::testing::Child::start(
        {korvel::testing::own_executable(), korvel::testing::child_role_args("parent", args)});
    const std::string line = parent.read_line();
    ASSERT_FALSE(line.empty()) << "the parent did not start its child";
    const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, grandchild);
    ASSERT_NE(h, nullptr);
    HANDLE p = ::OpenProcess(PROCESS_TERMINATE, FALSE, parent.pid());
    ASSERT_NE(p, nullptr);
    ASSERT_TRUE(::TerminateProcess(p, 9));
    ::CloseHandle(p);
    EXPECT_EQ(::WaitForSingleObject(h, 30'000), WAIT_OBJECT_0);
    ::CloseHandle(h);
    EXPECT_EQ(parent.wait().exit_code, 9u);
  }
}

// What a child leaves running (a helper started detached, in the child's
// job): the kill of a child in a job of its own ends it too; a child of a
// lineage is ended alone, and what it left serves on until its lineage is
// ended, which ends it and counts it. Until then the lineage is alive, by its
// tag and by its folder; an ending of what it started after a later mark, or
// of all but the helper, leaves the helper running (wine lists no process of
// a job, where these two find nothing at all).
TEST_F(ProcessWin, WhatAChildLeftRunningLivesAsLongAsItsLineage) {
  korvel::testing::TempDir desk;
  for (const bool in_lineage : {false, true}) {
    SCOPED_TRACE(in_lineage ? "lineage" : "own job");
    const std::string tag = new_lineage_tag(desk.path());
    auto c = role("parent", {"leave"});
    c.set_stdout(Stdio::piped());
    if (in_lineage) c.lineage(tag);
    HANDLE left = run(rt, [&]() -> asio::awaitable<HANDLE> {
      auto child = spawn(c, co_await asio::this_coro::executor);
      if (!child.ok()) throw std::runtime_error(child.error().full());
      auto out = *child->take_stdout();
      std::string line;
      (void)co_await out.read_line(line, 100);
      HANDLE h = ::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE,
                               static_cast<DWORD>(std::stoul(line)));
      EXPECT_TRUE(child->kill().ok());
      auto status = co_await child->wait();
      EXPECT_TRUE(status.ok() && *status == ExitStatus::exited(1));
      co_return h;
    }());
    ASSERT_NE(left, nullptr);
    if (!in_lineage) {
      EXPECT_EQ(::WaitForSingleObject(left, 30'000), WAIT_OBJECT_0);
    } else {
      EXPECT_EQ(::WaitForSingleObject(left, 0), WAIT_TIMEOUT) << "ended with the child";
      EXPECT_TRUE(lineage_alive(tag));
      EXPECT_TRUE(lineage_alive_under(desk.path()));
      EXPECT_FALSE(lineage_alive_under(desk.path() / "other"));
      // A turn that began after the helper started did not start it.
      ::Sleep(20);  // the system clock's steps are coarser than a process's start
      EXPECT_EQ(end_lineage_since(tag, process_clock_now(), -1, 30s), 0u);
      EXPECT_EQ(end_lineage_since(tag, 0, static_cast<std::int64_t>(::GetProcessId(left)), 30s),
                0u);
      EXPECT_EQ(::WaitForSingleObject(left, 0), WAIT_TIMEOUT) << "ended though spared";
      EXPECT_EQ(end_lineage(tag, 30s), 1u);
      EXPECT_EQ(::WaitForSingleObject(left, 0), WAIT_OBJECT_0) << "outlived its lineage";
      EXPECT_FALSE(lineage_alive(tag));
      EXPECT_EQ(end_lineage(tag, 30s), 0u) << "ended once";
    }
    ::CloseHandle(left);
  }
}

TEST_F(ProcessWin, EnvironmentAndWorkingFolder) {
  korvel::testing::TempDir dir;
  const auto folder = dir.path() / util::path_from_utf8("wörk dir");
  std::filesystem::create_directories(folder);
  ::SetEnvironmentVariableW(L"KORVEL_TEST_INHERITED", L"from parent");
  struct Case {
    Command command;
    std::string expected;
  };
  std::vector<Case> cases;
  cases.push_back({role("env", {"KORVEL_TEST_SET"}).env("KORVEL_TEST_SET", "é ✓"), hex("é ✓")});
  cases.push_back({role("env", {"KORVEL_TEST_INHERITED"}), hex("from parent")});
  // Names are compared as Windows does, without regard to case.
  cases.push_back(
      {role("env", {"KORVEL_TEST_INHERITED"}).env_remove("korvel_test_inherited"), "(unset)"});
  cases.push_back(
      {role("env", {"KORVEL_TEST_INHERITED"}).env("Korvel_Test_Inherited", "new"), hex("new")});
  for (auto& c : cases) {
    c.command.current_dir(folder).set_stdout(Stdio::piped());
    auto lines = run(rt, [&]() -> asio::awaitable<std::vector<std::string>> {
      auto child = spawn(c.command, co_await asio::this_coro::executor);
      if (!child.ok()) throw std::runtime_error(child.error().full());
      auto out = *child->take_stdout();
      auto got = co_await lines_of(out);
      (void)co_await child->wait();
      co_return got;
    }());
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], c.expected);
    EXPECT_EQ(lines[1], hex(util::path_to_utf8(folder)));
  }
  ::SetEnvironmentVariableW(L"KORVEL_TEST_INHERITED", nullptr);
}

TEST_F(ProcessWin, OutputAppendedToAFile) {
  korvel::testing::TempDir dir;
  const auto log = dir.path() / "out.log";
  for (const char* text : {"one\n", "two\n"}) {
    run(rt, [&]() -> asio::awaitable<void> {
      auto c = role("echo");
      c.set_stdin(Stdio::piped())
          .set_stdout(Stdio::append_to(log))
          .set_stderr(Stdio::append_to(log));
      auto child = spawn(c, co_await asio::this_coro::executor);
      EXPECT_TRUE(child.ok());
      if (!child.ok()) co_return;
      auto in = *child->take_stdin();
      EXPECT_FALSE(child->take_stdout());
      (void)co_await in.write_all(text);
      in.close();
      (void)co_await child->wait();
    }());
  }
  std::ifstream in(log, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(content, "one\nerrtwo\nerr");
}

TEST_F(ProcessWin, StartFailuresNameTheirCause) {
  korvel::testing::TempDir dir;
  auto missing_program = spawn(Command("korvel-no-such-program"), rt.get_executor());
  ASSERT_FALSE(missing_program.ok());
  EXPECT_THAT(missing_program.error().full(),
              HasSubstr("program \"korvel-no-such-program\" not found on PATH"));
  auto c = role("exit", {"0"});
  c.current_dir(dir.path() / "absent");
  auto missing_dir = spawn(c, rt.get_executor());
  ASSERT_FALSE(missing_dir.ok());
  EXPECT_THAT(missing_dir.error().full(), HasSubstr("cannot enter working directory"));
  EXPECT_THAT(missing_dir.error().full(), HasSubstr("(os error 2)"));
}

TEST(ProgramLookup, SearchesPathWithPathext) {
  korvel::testing::TempDir dir;
  const auto a = dir.path() / "a";
  const auto b = dir.path() / "b;c";
  std::filesystem::create_directories(a);
  std::filesystem::create_directories(b);
  auto touch = [](const std::filesystem::path& p) { std::ofstream(p) << "x"; };
  touch(a / "tool.CMD");
  touch(a / "tool.EXE");
  touch(b / "tool.COM");  // a later folder loses, whatever its extension
  touch(b / "only.exe");
  touch(a / "plain");  // no extension: never a program on PATH
  touch(b / "data.txt");
  std::filesystem::create_directories(a / "folder.exe");
  const std::string path = util::path_to_utf8(a) + ";;\"" + util::path_to_utf8(b) + "\"";
  auto u = [](const std::filesystem::path& p) { return util::path_to_utf8(p); };
  struct Case {
    const char* name;
    std::optional<std::string> pathext;
    std::optional<std::string> expected;  // nothing: not found
  } cases[] = {
      {"tool", std::nullopt, u(a / "tool.EXE")},  // the default order: .COM;.EXE;.BAT;.CMD
      {"tool", ".CMD;.EXE", u(a / "tool.CMD")},      {"tool", ".cmd", u(a / "tool.cmd")},
      {"tool", ".BAT;.COM", u(b / "tool.COM")},      {"only", std::nullopt, u(b / "only.exe")},
      {"only.exe", std::nullopt, u(b / "only.exe")}, {"data.txt", std::nullopt, u(b / "data.txt")},
      {"plain", std::nullopt, std::nullopt},         {"folder", std::nullopt, std::nullopt},
      {"absent", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    auto found = find_program(c.name, path, c.pathext);
    if (c.expected) {
      ASSERT_TRUE(found.ok()) << c.name << ": " << found.error().full();
      // File names compare without regard to case.
      EXPECT_EQ(util::ascii_lower(*found), util::ascii_lower(*c.expected)) << c.name;
    } else {
      ASSERT_FALSE(found.ok()) << c.name << ": " << *found;
      EXPECT_EQ(found.error().full(), std::string("program \"") + c.name + "\" not found on PATH");
    }
  }
  // A path is taken as it is, an extension added when it has none.
  auto by_path = find_program(u(a / "tool"), std::nullopt, ".CMD");
  ASSERT_TRUE(by_path.ok());
  EXPECT_EQ(*by_path, u(a / "tool.CMD"));
  auto missing = find_program(u(a / "nothing.exe"), path);
  ASSERT_FALSE(missing.ok());
  EXPECT_THAT(missing.error().full(), HasSubstr("cannot run"));
}

// A program found through PATH and PATHEXT starts: a copy of this binary under
// a name of its own, named without its extension.
TEST_F(ProcessWin, StartsAProgramFoundThroughPath) {
  korvel::testing::TempDir dir;
  const auto copy = dir.path() / "korvel-child-copy.exe";
  std::error_code ec;
  std::filesystem::create_hard_link(korvel::testing::own_executable(), copy, ec);
  if (ec) std::filesystem::copy_file(korvel::testing::own_executable(), copy);
  Command c("korvel-child-copy");
  c.args(korvel::testing::child_role_args("exit", {"5"}))
      .env("PATH", util::path_to_utf8(dir.path()))
      .env("PATHEXT", ".COM;.EXE");
  auto status = run(rt, [&]() -> asio::awaitable<Result<ExitStatus>> {
    auto child = spawn(c, co_await asio::this_coro::executor);
    if (!child.ok()) co_return Err(std::move(child).error());
    co_return co_await child->wait();
  }());
  ASSERT_TRUE(status.ok()) << status.error().full();
  EXPECT_EQ(*status, ExitStatus::exited(5));
}

TEST_F(ProcessWin, CaptureCollectsBothStreams) {
  auto c = role("echo", {"4"});
  c.set_stdin(Stdio::null());
  auto got = run(rt, run_and_capture(c, CaptureOptions{.time_limit = 60s}));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->status, ExitStatus::exited(4));
  EXPECT_EQ(got->stdout_text, "");
  EXPECT_EQ(got->stderr_text, "err");
  EXPECT_FALSE(got->timed_out);
}

TEST_F(ProcessWin, CaptureKillsAChildPastItsTimeLimit) {
  auto got = run(rt, run_and_capture(role("hang"), CaptureOptions{.time_limit = 200ms}));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_TRUE(got->timed_out);
  EXPECT_EQ(got->status, ExitStatus::exited(1));
}

// A child inherits its own streams alone: an inheritable handle that other
// code of the parent holds (here an anonymous pipe's write end) must not be
// kept open by a child that runs on, or the pipe's reader never sees its end.
TEST_F(ProcessWin, AChildInheritsNoHandleButItsStreams) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE read_end = nullptr, write_end = nullptr;
  ASSERT_TRUE(::CreatePipe(&read_end, &write_end, &sa, 0));
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = role("hang");
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    auto out = *child->take_stdout();
    std::string line;
    auto ready = co_await out.read_line(line, 100);
    EXPECT_TRUE(ready.ok());
    ::CloseHandle(write_end);
    // With the child still running, the pipe has no writer left (a peek does
    // not wait: with a writer it finds no bytes and succeeds).
    DWORD available = 0;
    EXPECT_FALSE(::PeekNamedPipe(read_end, nullptr, 0, nullptr, &available, nullptr));
    EXPECT_EQ(::GetLastError(), static_cast<DWORD>(ERROR_BROKEN_PIPE));
    auto still = child->try_wait();
    EXPECT_TRUE(still.ok() && !*still);
  }());
  ::CloseHandle(read_end);
}

// A batch file runs through cmd.exe, which reads its command line again: a
// plain argument reaches it, one cmd.exe would act on is refused.
TEST_F(ProcessWin, BatchFilesGetOnlyArgumentsCmdLeavesAlone) {
  korvel::testing::TempDir dir;
  const auto script = dir.path() / "show.cmd";
  { std::ofstream(script, std::ios::binary) << "@echo off\r\necho [%~1]\r\n"; }
  Command plain("show");
  plain.arg("two words").env("PATH", util::path_to_utf8(dir.path()));
  auto got = run(rt, run_and_capture(plain, CaptureOptions{.time_limit = 60s}));
  ASSERT_TRUE(got.ok()) << got.error().full();
  EXPECT_EQ(got->status, ExitStatus::exited(0));
  EXPECT_EQ(got->stdout_text, "[two words]\r\n");
  for (const char* arg : {"a&calc", "%PATH%", "x\"y", "a|b", "(c)", "line\nbreak", "!v!", "^"}) {
    Command risky(util::path_to_utf8(script));
    risky.arg(arg);
    auto refused = spawn(risky, rt.get_executor());
    ASSERT_FALSE(refused.ok()) << arg;
    EXPECT_THAT(refused.error().full(), HasSubstr("cmd.exe would read it as a command")) << arg;
  }
}

// What one daemon records of its agent for the next: its id and creation
// time, which tell it from a later process that took the same id.
TEST_F(ProcessWin, ARecordedProcessIsKnownByItsCreationTime) {
  run(rt, [&]() -> asio::awaitable<void> {
    auto c = role("hang");
    c.set_stdout(Stdio::piped());
    auto child = spawn(c, co_await asio::this_coro::executor);
    EXPECT_TRUE(child.ok());
    if (!child.ok()) co_return;
    const std::int64_t pid = child->pid();
    auto started = process_start_ticks(pid);
    EXPECT_TRUE(started);
    if (!started) co_return;
    EXPECT_EQ(process_group_of(pid), pid);
    EXPECT_FALSE(kill_recorded_group(pid, *started + 1));
    auto still = child->try_wait();
    EXPECT_TRUE(still.ok() && !*still);
    const std::int64_t self = ::GetCurrentProcessId();
    EXPECT_FALSE(kill_recorded_group(self, process_start_ticks(self).value_or(0)));
    EXPECT_TRUE(kill_recorded_group(pid, *started));
    auto status = co_await child->wait();
    EXPECT_TRUE(status.ok() && *status == ExitStatus::exited(1));
    EXPECT_FALSE(process_start_ticks(pid));
    EXPECT_EQ(process_group_of(pid), -1);
  }());
}

}  // namespace process_win_test
}  // namespace korvel::platform
