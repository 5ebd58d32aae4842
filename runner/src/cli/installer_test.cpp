// The release installer run of the self-update and the browser opener, against
// stand-ins for powershell (sh on Linux) and rundll32 (xdg-open) first on PATH
// that record what they were started with.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "cli/browser.h"
#include "cli/self_update.h"
#include "platform/process/url_opener.h"
#include "testing/support/env.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/runtime.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace installer_test {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::same_text;
using korvel::testing::write_file;
using Args = std::vector<std::string>;
using namespace std::chrono_literals;

#ifdef _WIN32
constexpr const char* kInstallerProgram = "powershell";
constexpr const char* kOpenerProgram = "rundll32";
constexpr const char* kExe = ".exe";
constexpr const char* kPathSep = ";";
#else
constexpr const char* kInstallerProgram = "sh";
constexpr const char* kOpenerProgram = "xdg-open";
constexpr const char* kExe = "";
constexpr const char* kPathSep = ":";
#endif

// Gives each test an empty directory at the front of PATH. fake() copies the recording tool there
// under a program's name, reply() scripts what that copy does, and runs() reads back how it was
// started.
class FakeToolTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.path() / "bin";
    fs::create_directories(bin);
    const char* path = std::getenv("PATH");
    old_path = path ? path : "";
    // Prepended, not substituted: a fake wins over a real program of the same name, while other
    // programs are still found.
    korvel::testing::set_env("PATH", util::path_to_utf8(bin) + kPathSep + old_path);
  }
  void TearDown() override { korvel::testing::set_env("PATH", old_path); }
  void fake(const std::string& name) {
    fs::copy_file(util::path_from_utf8(KORVEL_FAKE_TOOL), bin / (name + kExe));
  }
  void reply(const std::string& name, const std::string& line) {
    // Appends, so lines from an earlier call stay until the file is removed. Binary mode keeps the
    // line end a bare newline on Windows too.
    std::ofstream(bin / (name + ".replies"), std::ios::app | std::ios::binary) << line << "\n";
  }
  std::vector<nlohmann::json> runs(const std::string& name) {
    std::vector<nlohmann::json> out;
    // A log that does not exist yet gives an empty list, since getline fails on a stream that did
    // not open. The browser test polls on that.
    std::ifstream log(bin / (name + ".log"), std::ios::binary);
    std::string line;
    while (std::getline(log, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

  korvel::testing::TempDir dir;
  fs::path bin;
  std::string old_path;
  // Members are destroyed in reverse order, so the runtime goes before the temporary directory.
  async::Runtime rt{1};
};

// Adds an installed executable holding "old korvel" and a script file, so a test can tell by
// content whether the executable was replaced, kept or put back.
class Installer : public FakeToolTest {
 protected:
  void SetUp() override {
    // GoogleTest calls only the overriding SetUp, so the base one, which prepares PATH, has to be
    // called by hand, and first.
    FakeToolTest::SetUp();
    fs::create_directories(dir.path() / "app");
    exe = dir.path() / "app" / (std::string("korvel") + kExe);
    write_file(exe, "old korvel");
    script = dir.path() / "dl" / "installer.ps1";
    write_file(script, "# the installer");
    // Planted in the parent's environment so that the Windows branch of the first test can show
    // the child does not inherit it.
    korvel::testing::set_env("PSModulePath", util::path_to_utf8(dir.path() / "modules"));
  }
  void TearDown() override {
    korvel::testing::unset_env("PSModulePath");
    FakeToolTest::TearDown();
  }
  Result<std::optional<fs::path>> install(bool keep_previous) {
    return rt.block_on(run_installer(exe, script, keep_previous, 60s));
  }
  fs::path previous() const {
    // The suffix is appended to the whole file name: korvel becomes korvel.previous, and
    // korvel.exe becomes korvel.exe.previous.exe.
    fs::path p = exe;
#ifdef _WIN32
    p += ".previous.exe";
#else
    p += ".previous";
#endif
    return p;
  }
  fs::path exe, script;
};

TEST_F(Installer, RunsTheScriptWithItsCommandLineAndEnvironmentAndKeepsTheFormerOneWhenAsked) {
  fake(kInstallerProgram);
  // The fields of a reply are separated by tabs: the second is the exit code, the last two a file
  // to write and its new content. The doubled backslash keeps the output's newline as two
  // characters, so the reply stays on one line.
  reply(kInstallerProgram, "*\t0\tinstalling\\n\t\t" + util::path_to_utf8(exe) + "\tnew korvel");
  auto done = install(true);
  ASSERT_TRUE(done.ok()) << done.error().full();
  EXPECT_TRUE(same_text(read_file(exe), "new korvel"));
  ASSERT_TRUE(*done);
  // The first star opens the Result, the second the optional path of the kept executable.
  EXPECT_EQ(**done, previous());
  EXPECT_TRUE(same_text(read_file(previous()), "old korvel"));
  auto ran = runs(kInstallerProgram);
  ASSERT_EQ(ran.size(), 1u);
#ifdef _WIN32
  EXPECT_EQ(ran[0]["argv"].get<Args>(),
            (Args{"-ExecutionPolicy", "ByPass", util::path_to_utf8(script)}));
  EXPECT_TRUE(ran[0]["env"]["PSModulePath"].is_null()) << ran[0].dump();
#else
  EXPECT_EQ(ran[0]["argv"].get<Args>(), (Args{util::path_to_utf8(script)}));
#endif
  EXPECT_EQ(ran[0]["env"]["KORVEL_INSTALL_DIR"], util::path_to_utf8(exe.parent_path()));
}

// Covers an exit code of 3 and an exit code of 0 that leaves the executable unreplaced. Both have
// to count as failures, because success is judged by the new file as well as by the exit code.
TEST_F(Installer, AFailedOrEmptyRunPutsTheFormerExecutableBack) {
  fake(kInstallerProgram);
  struct Case {
    std::string reply;
    std::string says;
  } cases[] = {
      {"*\t3\t\tdownload failed\\n", "the installer ended with"},
      {"*\t0\tdone\\n\t",
       "the installer did not replace the executable at " + util::path_to_utf8(exe)},
  };
  for (const auto& c : cases) {
    // reply() appends, so the line of the case before has to go first.
    fs::remove(bin / (std::string(kInstallerProgram) + ".replies"));
    reply(kInstallerProgram, c.reply);
    auto done = install(false);
    ASSERT_FALSE(done.ok()) << c.says;
    EXPECT_NE(done.error().full().find(c.says), std::string::npos) << done.error().full();
    EXPECT_NE(done.error().full().find("the former executable was put back"), std::string::npos);
    EXPECT_TRUE(same_text(read_file(exe), "old korvel"));
    // Putting the old executable back must not leave a second copy under the .previous name.
    EXPECT_FALSE(fs::exists(previous()));
  }
}

TEST_F(Installer, OneThatCannotStartPutsTheFormerExecutableBack) {
  // A PATH without it: the lookup searches PATH alone, on Windows too.
  korvel::testing::set_env("PATH", util::path_to_utf8(bin));
  auto done = install(false);
  ASSERT_FALSE(done.ok());
  EXPECT_NE(done.error().full().find("starting the installer"), std::string::npos)
      << done.error().full();
  EXPECT_TRUE(same_text(read_file(exe), "old korvel"));
}

class Browser : public FakeToolTest {};

TEST_F(Browser, TheUrlReachesTheOpenerAsOneArgument) {
  fake(kOpenerProgram);
  // The ampersand, the space and the quotes are what a shell or a careless joining of arguments
  // would split or change, so the URL arriving whole proves the quoting.
  const std::string url = "https://cloud.test/device?user_code=AB-CD&x=\"a b\"";
  auto command = platform::url_opener_command(url);
#ifdef _WIN32
  const Args want{"url.dll,FileProtocolHandler", url};
#else
  const Args want{url};
#endif
  EXPECT_EQ(command.program(), kOpenerProgram);
  EXPECT_EQ(command.arguments(), want);
  ASSERT_TRUE(open_browser(url, rt.get_executor()).ok());
  // The opener runs on alone: its record is the event to wait for.
  const auto deadline = std::chrono::steady_clock::now() + 60s;
  // The 60 seconds are only an upper limit: the loop ends with the first record, and if none comes
  // the size check below fails.
  while (runs(kOpenerProgram).empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(20ms);
  auto ran = runs(kOpenerProgram);
  ASSERT_EQ(ran.size(), 1u);
  EXPECT_EQ(ran[0]["argv"].get<Args>(), want);
}

TEST_F(Browser, AMissingOpenerOrAnotherSchemeIsOpeningBrowser) {
  // Two causes share one message: a scheme that is not accepted and an opener that is not found.
  // PATH is narrowed to the empty bin directory only for the second.
  Status other = open_browser("file:///etc/passwd", rt.get_executor());
  ASSERT_FALSE(other.ok());
  EXPECT_EQ(other.error().message(), "opening browser");
  korvel::testing::set_env("PATH", util::path_to_utf8(bin));
  Status missing = open_browser("https://cloud.test/", rt.get_executor());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "opening browser");
}

}  // namespace installer_test
}  // namespace korvel::cli
