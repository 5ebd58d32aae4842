// `korvel.exe install`, `start`, `stop`, `status` and `uninstall` as Windows
// runs them: through schtasks.exe, here a stand-in that records each argument
// list and answers as the test says. It sits beside a copy of korvel.exe and
// first on PATH, where any program search finds it before the system's own.
#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "testing/support/child_process.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace service_win_test {

namespace fs = std::filesystem;
using Args = std::vector<std::string>;

fs::path built(const char* path) { return korvel::testing::built_program(path); }

class TaskCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "app dir";
    fs::create_directories(app);
    exe = app / "korvel.exe";
    fs::copy_file(built(KORVEL_BINARY), exe);
    fs::copy_file(built(KORVEL_FAKE_TOOL), app / "schtasks.exe");
  }
  struct Ran {
    unsigned long status;
    std::string out, err;
  };
  Ran korvel(Args words) {
    const char* path = std::getenv("PATH");
    auto done = korvel::testing::run_child(korvel::testing::ChildStart{
        .program = exe,
        .args = std::move(words),
        .set_env = {{"KORVEL_CONFIG_DIR", util::path_to_utf8(dir.path() / "cfg")},
                    {"KORVEL_DATA_DIR", util::path_to_utf8(dir.path() / "data")},
                    {"PATH", util::path_to_utf8(app) + ";" + (path ? path : "")}}});
    return {done.exit_code, std::move(done.out), std::move(done.err)};
  }
  void reply(const std::string& line) {
    std::ofstream(app / "schtasks.replies", std::ios::app | std::ios::binary) << line << "\n";
  }
  void clear_replies() { fs::remove(app / "schtasks.replies"); }
  // The argument lists run since the last call.
  std::vector<Args> calls() {
    std::vector<Args> out;
    std::ifstream log(app / "schtasks.log", std::ios::binary);
    std::string line;
    while (std::getline(log, line))
      out.push_back(nlohmann::json::parse(line).at("argv").get<Args>());
    log.close();
    fs::remove(app / "schtasks.log");
    return out;
  }

  korvel::testing::TempDir dir;
  fs::path app, exe;
};

TEST_F(TaskCommands, InstallStartStopStatusUninstallRunTheirListsAndSayWhatTheyDid) {
  auto installed = korvel({"install"});
  EXPECT_EQ(installed.status, 0u) << installed.err;
  EXPECT_EQ(installed.out,
            "installed Windows scheduled task Korvel\nService unit written.\n\nThis machine is not "
            "configured yet. Next:\n  korvel auth login --url <URL>\n  korvel runner add "
            "--project <PROJECT>\n\n");
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Create", "/TN", "Korvel", "/SC", "ONLOGON", "/TR",
                                         "\"" + util::path_to_utf8(exe) + "\" __run", "/F"}}));

  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 0u) << started.err;
  EXPECT_EQ(started.out, "");
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Run", "/TN", "Korvel"}}));

  reply("/End\t1\t\tERROR: The task is not currently running.\\n");
  auto stopped = korvel({"stop"});
  EXPECT_EQ(stopped.status, 0u) << stopped.err;
  EXPECT_EQ(stopped.out, "");
  EXPECT_EQ(calls(), (std::vector<Args>{{"/End", "/TN", "Korvel"}}));

  clear_replies();
  reply("/Query\t0\tTaskName:      \\Korvel\\nStatus:        Ready\\n\t");
  auto status = korvel({"status"});
  EXPECT_EQ(status.status, 0u) << status.err;
  EXPECT_NE(status.out.find("service: TaskName:      \\Korvel\nStatus:        Ready\n"),
            std::string::npos)
      << status.out;
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Query", "/TN", "Korvel", "/FO", "LIST", "/V"}}));

  clear_replies();
  auto removed = korvel({"uninstall"});
  EXPECT_EQ(removed.status, 0u) << removed.err;
  EXPECT_EQ(removed.out, "uninstalled Windows scheduled task Korvel\n");
  EXPECT_EQ(calls(),
            (std::vector<Args>{{"/End", "/TN", "Korvel"}, {"/Delete", "/TN", "Korvel", "/F"}}));
}

TEST_F(TaskCommands, FailuresCarrySchtasksOwnWordsAndWhatIsToleratedIsSilent) {
  reply("/Run\t1\t\tERROR: The system cannot find the file specified.\\n");
  reply("/Delete\t1\t\tERROR: The system cannot find the file specified.\\n");
  reply("/End\t1\t\tERROR: Access is denied.\\n");
  auto started = korvel({"start"});
  EXPECT_EQ(started.status, 1u);
  EXPECT_EQ(started.err,
            "Error: schtasks.exe failed: ERROR: The system cannot find the file specified.\n");
  auto stopped = korvel({"stop"});
  EXPECT_EQ(stopped.status, 1u);
  EXPECT_EQ(stopped.err, "Error: schtasks.exe failed: ERROR: Access is denied.\n");
  // uninstall stops first: a stop that fails ends it with its cause, and the
  // task stays, so that it can still be stopped once the cause is fixed.
  auto removed = korvel({"uninstall"});
  EXPECT_EQ(removed.status, 1u);
  EXPECT_NE(removed.err.find("the korvel daemon could not be stopped, so the service was left "
                             "installed"),
            std::string::npos)
      << removed.err;
  EXPECT_NE(removed.err.find("schtasks.exe failed: ERROR: Access is denied."), std::string::npos)
      << removed.err;
  EXPECT_EQ(removed.out, "");
  EXPECT_EQ(calls(), (std::vector<Args>{{"/Run", "/TN", "Korvel"},
                                        {"/End", "/TN", "Korvel"},
                                        {"/End", "/TN", "Korvel"}}));
}

}  // namespace service_win_test
}  // namespace korvel::cli
