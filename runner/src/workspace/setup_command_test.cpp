#include "workspace/setup_command.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/path_text.h"
#ifdef _WIN32
#include "testing/support/child_process.h"
#endif

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;

// A program that records the arguments it was started with, one JSON line a
// run in "<its name>.log" beside itself (testing/support/fake_tool).
fs::path make_probe(const fs::path& dir) {
#ifdef _WIN32
  const fs::path tool = korvel::testing::built_program(KORVEL_FAKE_TOOL);
  const fs::path probe = dir / "probe.exe";
#else
  const fs::path tool = util::path_from_utf8(KORVEL_FAKE_TOOL);
  const fs::path probe = dir / "probe";
#endif
  fs::copy_file(tool, probe);
  return probe;
}

std::vector<std::vector<std::string>> probe_runs(const fs::path& dir) {
  std::vector<std::vector<std::string>> runs;
  std::ifstream log(dir / "probe.log", std::ios::binary);
  std::string line;
  while (std::getline(log, line)) {
    runs.push_back(nlohmann::json::parse(line).at("argv").get<std::vector<std::string>>());
  }
  return runs;
}

// The command reaches the shell as it was written, so the shell splits it as
// the user meant: on Linux the real sh; on Windows the tests' sh peer on PATH,
// which reads its command line as an MSYS2 sh does (a command line written by
// the C runtime's rules halves some runs of backslashes there).
TEST(SetupCommand, TheShellReadsTheCommandAsWritten) {
  korvel::testing::TempDir tmp;
  const fs::path probe = make_probe(tmp.path());
  const std::string program = "'" + util::path_to_utf8(probe) + "'";
  struct Case {
    const char* what;
    std::string words;  // after the program
    std::vector<std::string> argv;
  };
  const std::vector<Case> cases = {
      {"backslashes inside single quotes", R"('a\\b' 'c\d')", {R"(a\\b)", R"(c\d)"}},
      {"escaped backslashes outside quotes", R"(a\\\\b c\\d)", {R"(a\\b)", R"(c\d)"}},
      {"backslashes ending quoted words", R"('end\\' 'one\')", {R"(end\\)", R"(one\)"}},
      {"double quotes escaped and inside single quotes",
       R"("x\"y" 'q"r' "b\\\"")",
       {"x\"y", "q\"r", "b\\\""}},
      {"blanks inside and between words",
       "\"two words\"   'and  more'  x",
       {"two words", "and  more", "x"}},
      {"quotes joined to a word", R"(it'  's"  "done)", {"it  s  done"}},
      {"text beyond ASCII", "héllo 'wörld ✓' Ünïcødé\\ 名前", {"héllo", "wörld ✓", "Ünïcødé 名前"}},
      {"braces and a tilde inside words", "{a,b} x~y 'c?d'", {"{a,b}", "x~y", "c?d"}},
  };
  async::Runtime rt{1};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove(tmp.path() / "probe.log");
    const std::string command = program + " " + c.words;
    const Status ran = async::test::run(rt, run_setup_command(tmp.path(), command));
    ASSERT_TRUE(ran.ok()) << ran.error().full();
    const auto runs = probe_runs(tmp.path());
    ASSERT_EQ(runs.size(), 1u);
    EXPECT_EQ(runs[0], c.argv) << command;
  }
}

}  // namespace
}  // namespace korvel::workspace
