// The program entry: exit statuses, the error report, the runtime only after
// parsing, internal faults; and the real executable end to end.
#include "cli/entry.h"

#include <gtest/gtest.h>

#include "cli/cli_args.h"
#include "cli/fault.h"
#include "cli/matches.h"
#include "cli/process_test_util.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#ifdef _WIN32
#include "testing/support/child_process.h"
#include "testing/support/child_role.h"
#include "util/path_text.h"
#endif

namespace korvel::cli {
namespace entry_test {

using test_util::capture_output;

class Entry : public ::testing::Test {
 protected:
  // Runs the entry in this process with the temporary folders as overrides.
  test_util::Captured run(std::vector<std::string> words,
                          std::string program = "/some/where/korvel") {
    std::vector<std::string> args = {std::move(program), "--config-dir", (dir_ / "cfg").string(),
                                     "--data-dir", (dir_ / "data").string()};
    args.insert(args.end(), words.begin(), words.end());
    ProgramHooks hooks;
    hooks.on_runtime_built = [this] { ++runtimes_built_; };
    hooks.exit_now = [this](int status) { exited_with_ = status; };
    return capture_output([&] { return run_program(args, handlers_, hooks); });
  }

  ::korvel::testing::TempDir dir_;
  HandlerTable handlers_;
  int runtimes_built_ = 0;
  std::optional<int> exited_with_;
};

TEST_F(Entry, ParserExitsNeverBuildTheRuntime) {
  struct Case {
    std::vector<std::string> words;
    int status;
    bool on_stdout;
  };
  const Case cases[] = {
      {{"--bogus"}, 2, false}, {{"runner"}, 2, false},      {{"-V"}, 0, true},
      {{"--help"}, 0, true},   {{"status", "-h"}, 0, true}, {{"ai"}, 2, false},
  };
  for (const Case& c : cases) {
    auto out = run(c.words);
    EXPECT_EQ(out.status, c.status) << c.words.front();
    EXPECT_EQ(out.out.empty(), !c.on_stdout) << c.words.front();
    EXPECT_EQ(out.err.empty(), c.on_stdout) << c.words.front();
  }
  EXPECT_EQ(runtimes_built_, 0);
}

TEST_F(Entry, UsageLinesNameTheProgramFile) {
  // However the program was started: by a path of either system, with the
  // Windows program suffix.
  for (const char* program :
       {"/some/where/korvel", "korvel", R"(C:\Program Files\Korvel\korvel.exe)",
        "C:/tools/korvel.EXE", R"(bin\korvel)"}) {
    auto out = run({"--bogus"}, program);
    EXPECT_NE(out.err.find("\nUsage: korvel [OPTIONS] [COMMAND]\n"), std::string::npos)
        << program << ": " << out.err;
  }
}

TEST_F(Entry, ASuccessfulFlowExitsZeroSilently) {
  handlers_.set<start::Args>([](start::Args, FlowContext&) -> FlowResult { return 0; });
  auto out = run({"start"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  EXPECT_EQ(runtimes_built_, 1);
}

TEST_F(Entry, AFailedFlowPrintsTheErrorReport) {
  struct Case {
    Error error;
    std::string report;
  };
  const Case cases[] = {
      {Error("no runner named \"x\" in config.toml"),
       "Error: no runner named \"x\" in config.toml\n"},
      {Error("No such file or directory (os error 2)").context("reading config at /c/config.toml"),
       "Error: reading config at /c/config.toml\n\nCaused by:\n    No such file or directory (os "
       "error 2)\n"},
      {Error("c").context("b").context("a").context("top"),
       "Error: top\n\nCaused by:\n    0: a\n    1: b\n    2: c\n"},
      {Error("line one\nline two").context("top"),
       "Error: top\n\nCaused by:\n    line one\n    line two\n"},
  };
  for (const Case& c : cases) {
    handlers_.set<stop::Args>([&](stop::Args, FlowContext&) -> FlowResult { return c.error; });
    auto out = run({"stop"});
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.err, c.report);
    EXPECT_EQ(out.out, "");
  }
}

TEST_F(Entry, AFlowStatusEndsTheProcessWithoutAReport) {
  handlers_.set<workspace_cmd::Me>([](workspace_cmd::Me, FlowContext&) -> FlowResult {
    std::fputs("{\"error\":\"not found\"}\n", stderr);
    return 4;
  });
  auto out = run({"workspace", "me"});
  EXPECT_EQ(exited_with_, 4);
  EXPECT_EQ(out.status, 4);
  EXPECT_EQ(out.err, "{\"error\":\"not found\"}\n");
}

#ifdef _WIN32
// On Windows the faults happen in a second process of the test binary.
int escaped_exception(const std::vector<std::string>&) {
  install_fault_handler();
  HandlerTable handlers;
  handlers.set<restart::Args>(
      [](restart::Args, FlowContext&) -> FlowResult { throw std::runtime_error("boom"); });
  std::vector<std::string> args = {"korvel", "--config-dir", "C:\\none", "restart"};
  [&]() noexcept { run_program(args, handlers); }();
  return 0;
}
int aborted(const std::vector<std::string>&) {
  install_fault_handler();
  std::abort();
}
int wrong_type(const std::vector<std::string>&) {
  ArgSpec descr = option("name");
  ArgMatches m;
  m.slot(descr).values.push_back(std::string("x"));
  (void)m.take_flag("name");
  return 0;
}
const bool kFaultRoles =
    korvel::testing::register_child_role("fault-exception", escaped_exception) &&
    korvel::testing::register_child_role("fault-abort", aborted) &&
    korvel::testing::register_child_role("fault-wrong-type", wrong_type);

test_util::Captured run_fault(const std::string& role) {
  auto done = korvel::testing::run_child(
      korvel::testing::ChildStart{.program = korvel::testing::own_executable(),
                                  .args = korvel::testing::child_role_args(role, {})});
  return {static_cast<int>(done.exit_code), std::move(done.out), std::move(done.err)};
}
#endif

TEST(Fault, AnEscapedExceptionExitsWith101) {
#ifdef _WIN32
  auto child = run_fault("fault-exception");
#else
  auto child = test_util::run_in_child([] {
    install_fault_handler();
    HandlerTable handlers;
    handlers.set<restart::Args>(
        [](restart::Args, FlowContext&) -> FlowResult { throw std::runtime_error("boom"); });
    std::vector<std::string> args = {"korvel", "--config-dir", "/tmp/none", "restart"};
    // Like main(): nothing catches what the dispatcher lets escape.
    [&]() noexcept { run_program(args, handlers); }();
  });
#endif
  EXPECT_EQ(child.status, kFaultExitStatus);
  EXPECT_NE(child.err.find("korvel: internal fault: uncaught exception: boom"), std::string::npos)
      << child.err;
}

TEST(Fault, AnAbortExitsWith101WithAReport) {
#ifdef _WIN32
  auto child = run_fault("fault-abort");
#else
  auto child = test_util::run_in_child([] {
    install_fault_handler();
    std::abort();  // what a failed assert ends in
  });
#endif
  EXPECT_EQ(child.status, kFaultExitStatus);
  EXPECT_NE(child.err.find("korvel: internal fault: aborted"), std::string::npos) << child.err;
}

TEST(Fault, ReadingAValueWithAnotherTypeIsAFault) {
#ifdef _WIN32
  auto child = run_fault("fault-wrong-type");
#else
  auto child = test_util::run_in_child([] {
    ArgSpec descr = option("name");
    ArgMatches m;
    m.slot(descr).values.push_back(std::string("x"));
    (void)m.take_flag("name");
  });
#endif
  EXPECT_EQ(child.status, kFaultExitStatus);
  EXPECT_NE(child.err.find("argument `name` was read as flag"), std::string::npos) << child.err;
}

#ifdef _WIN32
// korvel.exe as the Windows test finds it: the build names it with the host's
// path, which wine reaches through its Z: drive.
std::filesystem::path korvel_exe() { return ::korvel::testing::built_program(KORVEL_BINARY); }
#endif

// The real executable.
class Binary : public ::testing::Test {
 protected:
  test_util::Captured korvel(std::vector<std::string> words) {
#ifdef _WIN32
    // Started as any Windows program starts it: a wide command line, its
    // own environment block, its output through pipes, taken byte for byte.
    auto done = korvel::testing::run_child(
        korvel::testing::ChildStart{.program = korvel_exe(), .args = std::move(words), .set_env = {
                                      {"KORVEL_CONFIG_DIR", util::path_to_utf8(dir_ / "cfg")},
                                      { "KORVEL_DATA_DIR",
                                        util::path_to_utf8(dir_ / "data") }
                                    }});
    return {static_cast<int>(done.exit_code), std::move(done.out), std::move(done.err)};
#else
    words.insert(words.begin(), KORVEL_BINARY);
    return test_util::run_program_binary(words, {"KORVEL_CONFIG_DIR=" + (dir_ / "cfg").string(),
                                                 "KORVEL_DATA_DIR=" + (dir_ / "data").string()});
#endif
  }
  ::korvel::testing::TempDir dir_;
};

TEST_F(Binary, PrintsItsVersion) {
  for (const char* flag : {"-V", "--version"}) {
    auto out = korvel({flag});
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(out.out, "korvel 0.1.23-rc.7\n");
    EXPECT_EQ(out.err, "");
  }
}

TEST_F(Binary, HelpListsTheVisibleCommandsInOrder) {
  auto out = korvel({"--help"});
  EXPECT_EQ(out.status, 0);
  EXPECT_EQ(out.err, "");
  std::size_t last = 0;
  for (const char* name :
       {"auth",  "config", "runner",  "workdir", "project", "context",   "install", "uninstall",
        "start", "stop",   "restart", "status",  "tui",     "doctor",    "update",  "remove",
        "ai",    "issue",  "comment", "state",   "workpad", "workspace", "help"}) {
    std::size_t at = out.out.find(std::string("\n  ") + name + " ");
    ASSERT_NE(at, std::string::npos) << name;
    EXPECT_GT(at, last) << name;
    last = at;
  }
  for (const char* hidden : {"\n  connect ", "\n  __run ", "\n  __managed "}) {
    EXPECT_EQ(out.out.find(hidden), std::string::npos) << hidden;
  }
}

TEST_F(Binary, AGroupWithoutSubcommandShowsItsHelpAsAnError) {
  auto out = korvel({"runner"});
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err.rfind("Manage runners under the active connection (add / list / remove)\n\n"
                          "Usage: korvel runner [OPTIONS] <COMMAND>\n",
                          0),
            0u)
      << out.err;
  EXPECT_NE(out.err.find("  use-package  "), std::string::npos);
}

TEST_F(Binary, AnUnknownOptionIsAUsageError) {
  auto out = korvel({"status", "--bogus"});
  EXPECT_EQ(out.status, 2);
  EXPECT_EQ(out.out, "");
  EXPECT_EQ(out.err.rfind("error: unexpected argument '--bogus' found\n", 0), 0u) << out.err;
}

TEST_F(Binary, BareInvocation) {
  auto login = korvel({});
  EXPECT_EQ(login.status, 1);
  // Without config.toml a bare invocation is the login, which (no terminal on
  // standard input, no --url) cannot ask where the cloud is.
  EXPECT_EQ(login.err,
            "Error: no cloud URL configured — pass --url https://cloud.korvel.example\n");
  ::korvel::testing::write_file(dir_ / "cfg" / "config.toml", "");
  auto help = korvel({});
  EXPECT_EQ(help.status, 0);
  EXPECT_EQ(help.out, korvel({"-h"}).out + "\n");
}

TEST_F(Binary, OutputToAClosedPipeIsAReportedFailure) {
#ifdef _WIN32
  GTEST_SKIP() << "starts the program with its output closed, which the tests' Windows starter "
                  "cannot do yet";
#else
  ::korvel::testing::write_file(dir_ / "cfg" / "config.toml", "");
  // The parser's own output, and a flow's (bare invocation prints help).
  for (std::vector<std::string> words :
       {std::vector<std::string>{"--help"}, {"--version"}, std::vector<std::string>{}}) {
    words.insert(words.begin(), KORVEL_BINARY);
    auto out =
        test_util::run_program_binary(words, {"KORVEL_CONFIG_DIR=" + (dir_ / "cfg").string()},
                                      /*stdin_text=*/nullptr, /*stdout_closed=*/true);
    SCOPED_TRACE(words.size() > 1 ? words[1] : "(bare)");
    EXPECT_EQ(out.status, 1);
    EXPECT_NE(out.err.find("standard output"), std::string::npos) << out.err;
    EXPECT_NE(out.err.find("(os error 32)"), std::string::npos) << out.err;
  }
#endif
}

TEST_F(Binary, StatusReportingExits) {
  auto ai = korvel({"ai", " "});
  EXPECT_EQ(ai.status, 2);
  EXPECT_EQ(ai.err, "{\"error\":\"the AI command must not be empty\"}\n");
  auto tab = korvel({"tui", "--tab", "5"});
  EXPECT_EQ(tab.status, 1);
  EXPECT_EQ(tab.err,
            "Error: unknown --tab value \"5\"; expected one of: runner (1), config (2), "
            "runs (3), approvals (4)\n");
}

#ifdef _WIN32
// A command that needs what it was not given says so by name on Windows too,
// never as another fault.
TEST_F(Binary, CommandsSayWhatTheyLackOnWindows) {
  ::korvel::testing::write_file(dir_ / "cfg" / "config.toml",
                                "version = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n");
  struct Case {
    std::vector<std::string> words;
    std::string says;  // in standard output and error together
  };
  const Case cases[] = {
      // The console is built: with pipes for its streams the UI refuses, as on
      // Linux, before it changes any console mode.
      {{"tui"}, "Error: the terminal UI needs a terminal: standard input and output must be one"},
  };
  for (const Case& c : cases) {
    auto out = korvel(c.words);
    EXPECT_NE((out.out + out.err).find(c.says), std::string::npos) << c.words[0] << ":\n"
                                                                   << out.out << out.err;
  }
}

// The configuration commands work on Windows, with the pipe's "not found"
// when no daemon runs.
TEST_F(Binary, WorkDirsAreAddedAndListedAndStatusFindsNoDaemon) {
  ::korvel::testing::write_file(dir_ / "cfg" / "config.toml",
                                "version = 2\n[daemon]\ncloud_url = \"https://cloud.test\"\n");
  std::filesystem::create_directories(dir_ / "repo" / "sub" / ".git");
  std::filesystem::create_directories(dir_ / "repo" / ".git");
  const std::string repo = util::path_to_utf8(dir_ / "repo");
  auto added = korvel({"workdir", "add", "--name", "w", "--path", repo});
  EXPECT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(
      added.out,
      "Added work dir \"w\" (pool_size 2). Reference it with `korvel runner add --workdir w`.\n");
  // A folder inside it, spelled in another case and with the other separator.
  auto nested = korvel({"workdir", "add", "--name", "n", "--path", repo + "/SUB"});
  EXPECT_NE(nested.status, 0) << nested.out;
  EXPECT_NE(nested.err.find("configuration error: "), std::string::npos) << nested.err;
  auto listed = korvel({"workdir", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out, "w  path=" + repo + "  pool_size=2  clean_mode=KeepIgnored  runners=[]\n");
  auto runners = korvel({"runner", "list"});
  EXPECT_EQ(runners.status, 0) << runners.err;
  EXPECT_EQ(runners.out.rfind("No runners configured.", 0), 0u) << runners.out;
  auto status = korvel({"status"});
  EXPECT_NE(status.out.find("daemon: not reachable via IPC"), std::string::npos) << status.out;
}
#endif

TEST_F(Binary, InvalidLogDirectivesAreSkippedWithOneLineEach) {
  auto out = korvel({"--log", "bogus=loud,info", "status"});
  EXPECT_EQ(out.status, 0);  // status succeeds without a daemon
  EXPECT_EQ(out.err.rfind("ignoring `bogus=loud`: ", 0), 0u) << out.err;
}

}  // namespace entry_test
}  // namespace korvel::cli
