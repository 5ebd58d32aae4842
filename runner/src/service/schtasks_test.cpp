#include "service/schtasks.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>

#include "config/paths.h"
#include "service/backend.h"
#include "testing/support/env.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/runtime.h"
#include "util/path_text.h"

namespace korvel::service {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::write_file;
using Args = std::vector<std::string>;

// The path is quoted inside the single /TR argument, because the space in "Program Files" would
// otherwise split the command. /F lets create replace an existing task and keeps delete from
// asking for confirmation.
TEST(SchtasksArgs, EveryOperationHasItsOwnListInOrder) {
  const std::string exe = R"(C:\Program Files\Korvel\korvel.exe)";
  struct Case {
    const char* what;
    Args got;
    Args want;
  } cases[] = {
      {"create",
       schtasks_create_args(exe),
       {"/Create", "/TN", "Korvel", "/SC", "ONLOGON", "/TR",
        "\"C:\\Program Files\\Korvel\\korvel.exe\" __run", "/F"}},
      {"run", schtasks_run_args(), {"/Run", "/TN", "Korvel"}},
      {"exists", schtasks_exists_args(), {"/Query", "/TN", "Korvel"}},
      {"end", schtasks_end_args(), {"/End", "/TN", "Korvel"}},
      {"listing", schtasks_listing_args(), {"/Query", "/TN", "Korvel", "/FO", "LIST", "/V"}},
      {"delete", schtasks_delete_args(), {"/Delete", "/TN", "Korvel", "/F"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
}

// Streams are trimmed before one is chosen: code 0 prefers standard output, other codes standard
// error, and the other stream steps in when the preferred one is blank. With code 1, "  only
// stdout  " and a bare line break on standard error, the text is "schtasks.exe failed: only
// stdout".
TEST(SchtasksResult, OutputOrErrorTextByExitCode) {
  struct Case {
    int code;
    const char* out;
    const char* err;
    bool ok;
    const char* text;
  } cases[] = {
      {0, "  SUCCESS: done.\r\n", "note", true, "SUCCESS: done."},
      {0, " \r\n", "  a note on stderr\n", true, "a note on stderr"},
      {0, "", "", true, ""},
      {1, "out text", "ERROR: The system cannot find the file specified.\r\n", false,
       "schtasks.exe failed: ERROR: The system cannot find the file specified."},
      {1, "  only stdout  ", "\n", false, "schtasks.exe failed: only stdout"},
      {5, "", "", false, "schtasks.exe failed: "},
      // Every CRLF inside is a line end, a lone CR is kept as it came.
      {0, "Folder: \\\r\nHostName: PC\r\nStatus: Ready\r\n", "", true,
       "Folder: \\\nHostName: PC\nStatus: Ready"},
      {1, "", "ERROR: first\r\nsecond\r\n", false, "schtasks.exe failed: ERROR: first\nsecond"},
      {0, "a\rb", "", true, "a\rb"},
  };
  for (const auto& c : cases) {
    auto r = schtasks_result(c.code, c.out, c.err);
    ASSERT_EQ(r.ok(), c.ok) << c.text;
    EXPECT_EQ(r.ok() ? *r : r.error().full(), c.text);
  }
}

// In the last row "cannot find" is only the inner cause under "running schtasks.exe": the tool
// itself did not start, and taking that for a missing task would hide the failure. A task that is
// merely not running does not count as missing.
TEST(SchtasksErrors, ToleranceLooksAtTheOutermostMessageOnly) {
  struct Case {
    Error error;
    bool stopped_or_missing;
    bool missing;
  } cases[] = {
      {Error("schtasks.exe failed: ERROR: The task is not currently running."), true, false},
      {Error("schtasks.exe failed: ERROR: The system cannot find the file specified."), true, true},
      {Error("schtasks.exe failed: Access is denied."), false, false},
      {Error("cannot find").context("running schtasks.exe"), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_stopped_or_missing_task(c.error), c.stopped_or_missing) << c.error.full();
    EXPECT_EQ(names_missing_task(c.error), c.missing) << c.error.full();
  }
}

// The backend against a stand-in schtasks first on PATH, which records every
// argument list it is given and answers from a table per first argument.
class SchtasksBackendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin = dir.path() / "bin";
    fs::create_directories(bin);
#ifdef _WIN32
    fake = bin / "schtasks.exe";
    const char* sep = ";";
#else
    fake = bin / "schtasks";
    const char* sep = ":";
#endif
    fs::copy_file(util::path_from_utf8(KORVEL_FAKE_TOOL), fake);
    const char* path = std::getenv("PATH");
    // Kept for TearDown, since PATH belongs to the whole process and a change would leak into
    // later tests.
    old_path = path ? path : "";
    korvel::testing::set_env("PATH", util::path_to_utf8(bin) + sep + old_path);
    paths.config_dir = dir.path() / "config";
    paths.data_dir = dir.path() / "data";
    paths.runtime_dir = paths.data_dir / "runtime";
  }
  void TearDown() override { korvel::testing::set_env("PATH", old_path); }

  // A reply is one tab-separated line: first argument, exit code, standard output, standard error.
  // A line break inside a text is spelled as backslash and n, because a real one would end the
  // entry. Calls without a reply line succeed, which the install and restart tests rely on.
  void reply(const std::string& line) {
    std::ofstream(bin / "schtasks.replies", std::ios::app | std::ios::binary) << line << "\n";
  }
  // Each log line is a JSON object whose argv is one call. If the tool never ran there is no log,
  // the first read fails and the list is empty.
  std::vector<Args> calls() {
    std::vector<Args> out;
    std::ifstream log(bin / "schtasks.log", std::ios::binary);
    std::string line;
    while (std::getline(log, line))
      out.push_back(nlohmann::json::parse(line).at("argv").get<Args>());
    return out;
  }
  std::unique_ptr<ServiceBackend> backend(fs::path exe = {}) {
    if (exe.empty()) exe = dir.path() / "app dir" / "korvel.exe";
    return make_schtasks_backend(paths, exe);
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return rt.block_on(std::move(a));
  }

  korvel::testing::TempDir dir;
  fs::path bin, fake;
  std::string old_path;
  config::Paths paths;
  async::Runtime rt{1};
};

TEST_F(SchtasksBackendTest, InstallWritesTheTaskForTheExecutableAndMakesTheFolders) {
  const fs::path exe = dir.path() / "app dir" / "korvel.exe";
  auto b = backend(exe);
  ASSERT_TRUE(run(b->install()).ok());
  EXPECT_EQ(b->description(), "Windows scheduled task Korvel");
  ASSERT_EQ(calls(), (std::vector<Args>{{"/Create", "/TN", "Korvel", "/SC", "ONLOGON", "/TR",
                                         "\"" + util::path_to_utf8(exe) + "\" __run", "/F"}}));
  EXPECT_TRUE(fs::is_directory(paths.data_dir / "logs"));
  EXPECT_TRUE(fs::is_directory(paths.config_dir));
}

// The empty call list at the end shows that the path is refused before schtasks is started.
TEST_F(SchtasksBackendTest, AnExecutablePathWithAControlCharacterRunsNothing) {
  for (const char* name : {"kor\nvel.exe", "kor\tvel.exe", "kor\rvel.exe"}) {
    auto b = backend(dir.path() / util::path_from_utf8(name));
    Status s = run(b->install());
    ASSERT_FALSE(s.ok());
    EXPECT_TRUE(s.error().message().starts_with(
        "path contains a control character; refusing to write task: "))
        << s.error().full();
  }
  EXPECT_TRUE(calls().empty());
}

// Stopping a stopped task succeeds, and removing or looking up a missing one succeeds with false.
// keep_running_after_logout adds no call, so five operations leave four entries.
TEST_F(SchtasksBackendTest, OperationsRunTheirListsAndTolerateWhatTheyShould) {
  reply("/End\t1\t\tERROR: The task is not currently running.\\n");
  reply("/Delete\t1\t\tERROR: The system cannot find the file specified.\\n");
  reply("/Query\t1\t\tERROR: The system cannot find the file specified.\\n");
  auto b = backend();
  EXPECT_TRUE(run(b->stop()).ok());
  auto removed = run(b->uninstall());
  ASSERT_TRUE(removed.ok()) << removed.error().full();
  EXPECT_FALSE(*removed);
  auto present = run(b->installed());
  ASSERT_TRUE(present.ok()) << present.error().full();
  EXPECT_FALSE(*present);
  EXPECT_TRUE(run(b->start()).ok());
  EXPECT_TRUE(run(b->keep_running_after_logout()).ok());
  EXPECT_EQ(calls(), (std::vector<Args>{{"/End", "/TN", "Korvel"},
                                        {"/Delete", "/TN", "Korvel", "/F"},
                                        {"/Query", "/TN", "Korvel"},
                                        {"/Run", "/TN", "Korvel"}}));
}

// The /Delete reply has its text on standard output, which covers the fallback between streams.
// The /Run reply has the wording that uninstall tolerates, so tolerance depends on the operation
// and not on the text alone.
TEST_F(SchtasksBackendTest, OtherFailuresComeBackWithTheToolsOwnWords) {
  reply("/End\t1\t\tERROR: Access is denied.\\n");
  reply("/Delete\t1\tERROR: Access is denied.\t");
  reply("/Run\t1\t\tERROR: The system cannot find the file specified.\\n");
  auto b = backend();
  Status stopped = run(b->stop());
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().full(), "schtasks.exe failed: ERROR: Access is denied.");
  auto removed = run(b->uninstall());
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().full(), "schtasks.exe failed: ERROR: Access is denied.");
  // Starting a task that is not there is a failure.
  Status started = run(b->start());
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().full(),
            "schtasks.exe failed: ERROR: The system cannot find the file specified.");
}

TEST_F(SchtasksBackendTest, TheStateIsTheVerboseListingWhole) {
  const std::string listing =
      "Folder: \\\\\nHostName:      HOST\nTaskName:      \\\\Korvel\nStatus:        Running";
  std::string escaped;
  for (char c : listing) escaped += c == '\n' ? std::string("\\n") : std::string(1, c);
  reply("/Query\t0\t" + escaped + "\\n\t");
  auto b = backend();
  auto status = run(b->status());
  ASSERT_TRUE(status.ok()) << status.error().full();
  // The line break added at the end of the reply is gone, while the inner ones are kept.
  EXPECT_EQ(status->text, listing);
  EXPECT_EQ(status->state, listing);
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Query", "/TN", "Korvel", "/FO", "LIST", "/V"}}));
}

// The exact list fixes the order: with the two calls swapped, the instance just started would be
// ended.
TEST_F(SchtasksBackendTest, RestartEndsTheRunningInstanceBeforeRunningTheTask) {
  auto b = backend();
  ASSERT_TRUE(run(b->restart()).ok());
  EXPECT_EQ(calls(), (std::vector<Args>{{"/End", "/TN", "Korvel"}, {"/Run", "/TN", "Korvel"}}));
}

TEST_F(SchtasksBackendTest, AMissingSchtasksIsRunningSchtasksExe) {
  // A PATH without it: the lookup searches PATH alone, on Windows too.
  fs::remove(fake);
  // The old PATH is left out, or on Windows the system's own schtasks.exe would be found and run.
  // TearDown puts it back.
  korvel::testing::set_env("PATH", util::path_to_utf8(bin));
  auto b = backend();
  Status s = run(b->start());
  ASSERT_FALSE(s.ok());
  // Only the outermost context is compared, so the check does not depend on how the platform words
  // the cause.
  EXPECT_EQ(s.error().message(), "running schtasks.exe");
}

}  // namespace
}  // namespace korvel::service
