/*
 * Runs small shell scripts, written into a temporary folder, through the version probe, the
 * detection and the streaming runner. The fixture's helpers block on each coroutine and return its
 * result, while streamed lines collect in one event log for the whole test. Tables of cases cover
 * the probe, the search order and the failure texts; other tests check line numbering, broken
 * text, arguments and the time limit.
 */
#include "desktop/src/managed_runner/cli_runner.h"

#include <gtest/gtest.h>

#include <set>

#include "desktop/src/managed_runner/cli_test_support.h"
#include "testing/support/temp_dir.h"
#include "util/async/runtime.h"

namespace korvel::managed_runner {
namespace {

using namespace std::chrono_literals;
using test::EventLog;
using test::write_script;

class CliRunnerTest : public ::testing::Test {
 protected:
  // Writes the body over the same script each time. The 500 ms limit replaces the default of 2
  // seconds, so a script that never ends costs little time.
  std::optional<std::string> probe(const std::string& body) {
    const auto program = write_script(tmp_ / "probe", body);
    return rt_.block_on(run_cli_probe(program.string(), ProbeOptions{.limit = 500ms}));
  }
  CliInstallStatus detect(const CliSearch& search) {
    return rt_.block_on(detect_cli_install(search, ProbeOptions{.limit = 500ms}));
  }
  Status stream(const std::string& program, std::vector<std::string> args,
                StreamOptions options = {}) {
    return rt_.block_on(run_cli_installer(events_.emitter(), program, std::move(args), options));
  }

  korvel::testing::TempDir tmp_;
  async::Runtime rt_{2};
  EventLog events_;
};

TEST_F(CliRunnerTest, TheProbeReportsTheFirstLineOfASuccessfulRunOnly) {
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> version;
  };
  // In the CRLF case the text is cut at the line feed, loses its carriage return and is trimmed to
  // "korvel 1.2". The octal byte 377 comes back as the three bytes of the replacement character.
  // The last script prints only when --version is its sole argument.
  const std::vector<Case> cases = {
      {"plain", "echo 'korvel 0.1.23-rc.7'\n", "korvel 0.1.23-rc.7"},
      {"blanks and CRLF", "printf '  korvel 1.2 \\r\\nmore\\n'\n", "korvel 1.2"},
      {"no line end", "printf 'korvel 3'\n", "korvel 3"},
      {"exit code 1", "echo 'korvel 1.0'; exit 1\n", std::nullopt},
      {"first line empty", "printf '\\nkorvel 1.0\\n'\n", std::nullopt},
      {"only blanks", "echo '   '\n", std::nullopt},
      {"not UTF-8", "printf 'korvel \\377\\n'\n", "korvel \xEF\xBF\xBD"},
      {"never ends", "sleep 30\n", std::nullopt},
      {"asks for --version", "[ \"$1\" = --version ] && [ $# -eq 1 ] && echo yes\n", "yes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(probe(c.body), c.version);
  }
}

TEST_F(CliRunnerTest, AProgramThatCannotStartGivesNoVersion) {
  // The temporary string lives until block_on returns, which matters because the probe takes the
  // program by reference.
  EXPECT_EQ(rt_.block_on(run_cli_probe((tmp_ / "missing").string())), std::nullopt);
}

TEST_F(CliRunnerTest, DetectionTakesLocalBinThenTheSearchPathNeverTheBundledCopy) {
  // $0 is the path the script was started by, so the version tells which copy was really run.
  const std::string version = "echo \"korvel $0\"\n";
  const auto bundled = tmp_ / "res" / "bin" / "korvel";
  const auto home = tmp_ / "home";
  const auto local = home / ".local" / "bin" / "korvel";
  const auto path_a = tmp_ / "path-a";
  const auto path_b = tmp_ / "path-b";
  const std::string path_value = path_a.string() + ":" + path_b.string();
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> tools;  // written as scripts
    std::vector<std::filesystem::path> dirs;   // folders where a tool could be
    std::optional<std::filesystem::path> found;
  };
  // In the folder case a directory sits at the local path, so detection must pass over it and go
  // on to path_b.
  const std::vector<Case> cases = {
      {"local bin first", {bundled, local, path_a / "korvel"}, {}, local},
      {"the bundled copy is not installed", {bundled, path_a / "korvel"}, {}, path_a / "korvel"},
      {"the bundled copy alone is nothing", {bundled}, {}, std::nullopt},
      {"then the first on PATH", {path_b / "korvel", path_a / "korvel"}, {}, path_a / "korvel"},
      {"a folder is no tool", {path_b / "korvel"}, {bundled, local}, path_b / "korvel"},
      {"nothing anywhere", {}, {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Tools left by the row before would change the answer; remove_all accepts a folder that does
    // not exist.
    for (const auto& dir : {tmp_ / "res", home, path_a, path_b}) std::filesystem::remove_all(dir);
    for (const auto& tool : c.tools) write_script(tool, version);
    for (const auto& dir : c.dirs) std::filesystem::create_directories(dir);
    const CliInstallStatus status = detect(CliSearch{bundled, home.string(), path_value});
    if (!c.found) {
      EXPECT_EQ(status, CliInstallStatus{});
      EXPECT_EQ(cli_install_status_json(status),
                R"({"installed":false,"path":null,"version":null})");
      continue;
    }
    EXPECT_TRUE(status.installed);
    EXPECT_EQ(status.path, c.found->string());
    EXPECT_EQ(status.version, "korvel " + c.found->string());
  }
}

TEST_F(CliRunnerTest, AToolWhoseProbeFailsIsStillInstalled) {
  // Exit 4 fails the probe, which costs the version but not the path.
  const auto tool = write_script(tmp_ / "bin" / "korvel", "exit 4\n");
  const CliInstallStatus status = detect(CliSearch{{}, std::nullopt, (tmp_ / "bin").string()});
  EXPECT_EQ(status, (CliInstallStatus{true, tool.string(), std::nullopt}));
  EXPECT_EQ(cli_install_status_json(status),
            R"({"installed":true,"path":")" + tool.string() + R"(","version":null})");
}

TEST_F(CliRunnerTest, EveryLineOfBothStreamsIsSentOnceNumberedInReadingOrder) {
  // Three lines on stdout and one on stderr make the numbers 0 to 3. The last has no line end and
  // must still arrive.
  const auto program = write_script(tmp_ / "two-streams", R"(printf 'one\r\n'
printf '\n'
echo oops >&2
printf 'last without line end'
)");
  ASSERT_TRUE(stream(program.string(), {}).ok());
  EXPECT_EQ(events_.lines("stdout"),
            (std::vector<std::string>{"one", "", "last without line end"}));
  EXPECT_EQ(events_.lines("stderr"), std::vector<std::string>{"oops"});
  std::set<std::uint64_t> seqs;
  std::uint64_t last_stdout = 0;
  for (const auto& p : events_.payloads()) {
    // Members in their fixed order.
    EXPECT_EQ(p.begin().key(), "stream");
    const auto seq = p["seq"].get<std::uint64_t>();
    seqs.insert(seq);
    if (p["stream"] == "stdout") {
      EXPECT_GE(seq, last_stdout);
      last_stdout = seq;
    }
  }
  // Compared as a set: the two pipes are read independently, so the number that "oops" gets is not
  // fixed, while those of stdout must rise.
  EXPECT_EQ(seqs, (std::set<std::uint64_t>{0, 1, 2, 3}));
  for (const auto& name : events_.names()) EXPECT_EQ(name, "korvel-install-log");
}

TEST_F(CliRunnerTest, AStreamStopsAtALineThatIsNotUtf8AndTheOtherGoesOn) {
  // The bad line ends stdout for good, so "after" is lost as well, while stderr is read to its end
  // and the exit status still decides the result.
  const auto program = write_script(tmp_ / "bad-bytes", R"(printf 'good\nbad \377\nafter\n'
echo e1 >&2
echo e2 >&2
)");
  ASSERT_TRUE(stream(program.string(), {}).ok());
  EXPECT_EQ(events_.lines("stdout"), std::vector<std::string>{"good"});
  EXPECT_EQ(events_.lines("stderr"), (std::vector<std::string>{"e1", "e2"}));
}

TEST_F(CliRunnerTest, FailuresNameTheProgramOrTheExitStatus) {
  struct Case {
    const char* name;
    std::string body;  // empty: the program does not exist
    std::string error;
  };
  // $$ is the script's own shell, so the kill leaves no exit code to put in the text.
  const std::vector<Case> cases = {
      {"status 3", "echo working; exit 3\n",
       "installer exited with status 3 — see the install log for details"},
      {"killed by a signal", "kill -9 $$\n",
       "installer exited with status <signal> — see the install log for details"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto program = write_script(tmp_ / "fails", c.body);
    const Status s = stream(program.string(), {});
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().full(), c.error);
  }
  EXPECT_EQ(events_.lines("stdout"), std::vector<std::string>{"working"});

  // A log of its own, since events_ already holds a line and this one must stay empty: a failed
  // spawn returns before any reading starts.
  EventLog quiet;
  const auto missing = (tmp_ / "no-such-program").string();
  const Status s = rt_.block_on(run_cli_installer(quiet.emitter(), missing, {"x"}));
  ASSERT_FALSE(s.ok());
  // rfind from position 0 tests for a prefix; the system's error text after it is left open.
  EXPECT_EQ(s.error().full().rfind("failed to spawn " + missing + ": ", 0), 0u) << s.error().full();
  EXPECT_TRUE(quiet.payloads().empty());
}

TEST_F(CliRunnerTest, ArgumentsReachTheChildAndAChildPastTheLimitIsStopped) {
  const auto echo = write_script(tmp_ / "echo-args", "for a in \"$@\"; do echo \"[$a]\"; done\n");
  ASSERT_TRUE(stream(echo.string(), {"a b", "", "--x"}).ok());
  EXPECT_EQ(events_.lines("stdout"), (std::vector<std::string>{"[a b]", "[]", "[--x]"}));

  // exec makes sleep the direct child, still holding stdout open, so the pumps cannot finish and
  // the 300 ms limit ends the race. The default drain of up to 2 seconds then runs before the
  // kill.
  const auto hang = write_script(tmp_ / "hang", "echo started\nexec sleep 30\n");
  const Status s = stream(hang.string(), {}, StreamOptions{.limit = 300ms});
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().full().rfind("installer wait failed: ", 0), 0u) << s.error().full();
}

}  // namespace
}  // namespace korvel::managed_runner
