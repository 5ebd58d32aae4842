// `korvel.exe update` against a release feed served from this test: a copy of
// the test build of korvel.exe (which trusts the test signing key) in a folder
// of its own is the executable the update replaces. The release is the
// stand-in program, answering `--version` with the announced version.
#include <gtest/gtest.h>
#include <httplib.h>
#include <winsock2.h>
#include <windows.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "testing/support/child_process.h"
#include "testing/support/same_text.h"
#include "testing/support/temp_dir.h"
#include "testing/support/update_signing.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace update_win_test {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::same_text;
using korvel::testing::write_file;

fs::path built(const char* path) { return korvel::testing::built_program(path); }

constexpr const char* kNewVersion = "0.1.24";

class UpdateWin : public ::testing::Test {
 protected:
  void SetUp() override {
    app = dir.path() / "app";
    fs::create_directories(app);
    exe = app / "korvel.exe";
    fs::copy_file(built(KORVEL_TESTKEY_BINARY), exe);
    original = read_file(exe);
    release = read_file(built(KORVEL_FAKE_TOOL));
    write_file(dir.path() / "release.replies",
               std::string("--version\t0\tkorvel ") + kNewVersion + "\\n\t\n");

    server.Get("/api/v1/runner/releases/latest/", [this](const httplib::Request&,
                                                         httplib::Response& res) {
      nlohmann::json body{{"version", kNewVersion}};
      if (installer_only) {
        body["installer"] = {{"url", base + "/api/v1/runner/releases/0.1.24/installer/"},
                             {"signature", korvel::testing::sign_release_of(script, kNewVersion)}};
      } else {
        body["url"] = base + "/api/v1/runner/releases/0.1.24/download/";
        body["signature"] = korvel::testing::sign_release_of(release, kNewVersion);
      }
      res.set_content(body.dump(), "application/json");
    });
    server.Get("/api/v1/runner/releases/0.1.24/download/",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::string bytes = release;
                 if (tampered) bytes.back() = static_cast<char>(bytes.back() ^ 1);
                 res.set_content(bytes, "application/octet-stream");
               });
    server.Get("/api/v1/runner/releases/0.1.24/installer/",
               [this](const httplib::Request&, httplib::Response& res) {
                 std::string bytes = script;
                 if (tampered) bytes.back() = static_cast<char>(bytes.back() ^ 1);
                 res.set_content(bytes, "application/octet-stream");
               });
    int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port, 0);
    base = "http://127.0.0.1:" + std::to_string(port);
    serving = std::thread([this] { server.listen_after_bind(); });
    // Bound and listening already: connections wait in the backlog meanwhile.
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    write_file(dir.path() / "cfg" / "config.toml",
               "version = 2\n[daemon]\ncloud_url = \"" + base + "\"\n");
  }
  void TearDown() override {
    server.stop();
    if (serving.joinable()) serving.join();
  }
  // `korvel.exe update`, with `more` added to its environment.
  korvel::testing::ChildResult update(std::vector<std::pair<std::string, std::string>> more = {}) {
    korvel::testing::ChildStart start{
        .program = exe,
        .args = {"update"},
        .set_env = {
            {"KORVEL_CONFIG_DIR", util::path_to_utf8(dir.path() / "cfg")},
            {"KORVEL_DATA_DIR", util::path_to_utf8(dir.path() / "data")},
            {"KORVEL_FAKE_TOOL_REPLIES", util::path_to_utf8(dir.path() / "release.replies")},
            {"KORVEL_FAKE_TOOL_LOG", util::path_to_utf8(dir.path() / "release.log")},
        }};
    for (auto& v : more) start.set_env.push_back(std::move(v));
    return korvel::testing::run_child(start);
  }
  std::vector<std::string> folder() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(app))
      names.push_back(util::path_to_utf8(e.path().filename()));
    std::sort(names.begin(), names.end());
    return names;
  }

  korvel::testing::TempDir dir;
  fs::path app, exe;
  std::string original, release, base;
  bool tampered = false;
  bool installer_only = false;
  const std::string script = "# installs korvel\r\n";
  httplib::Server server;
  std::thread serving;
};

TEST_F(UpdateWin, ATamperedReleaseIsRefusedAndNeverRuns) {
  tampered = true;
  auto done = update();
  EXPECT_EQ(done.exit_code, 1u) << done.out;
  EXPECT_NE(done.err.find("the download of korvel 0.1.24 failed its signature check; nothing was "
                          "installed"),
            std::string::npos)
      << done.err;
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_EQ(folder(), (std::vector<std::string>{"korvel.exe"}));
  EXPECT_FALSE(fs::exists(dir.path() / "release.log"));
}

TEST_F(UpdateWin, ASignedReleaseTakesThePlaceOfTheRunningExecutable) {
  auto done = update();
  ASSERT_EQ(done.exit_code, 0u) << done.err;
  EXPECT_EQ(done.out,
            "installed v0.1.24 (was v0.1.23-rc.7).\nrun `korvel restart` to apply now, or let the "
            "next reboot/service restart pick it up (the running daemon is still on "
            "v0.1.23-rc.7).\n");
  EXPECT_TRUE(same_text(read_file(exe), release));
  // Tried beside the old one first, then in its place.
  EXPECT_EQ(
      read_file(dir.path() / "release.log"),
      "{\"argv\":[\"--version\"],\"env\":{\"PSModulePath\":null,\"KORVEL_INSTALL_DIR\":null}}\n"
      "{\"argv\":[\"--version\"],\"env\":{\"PSModulePath\":null,\"KORVEL_INSTALL_DIR\":null}}\n");
  // The former executable ran the update: Windows keeps a running image, and
  // under its second name it waits for the next update to remove it.
  const fs::path previous = app / "korvel.exe.previous.exe";
  if (fs::exists(previous)) {
    EXPECT_TRUE(same_text(read_file(previous), original));
    EXPECT_EQ(folder(), (std::vector<std::string>{"korvel.exe", "korvel.exe.previous.exe"}));
  } else {
    EXPECT_EQ(folder(), (std::vector<std::string>{"korvel.exe"}));
  }
}

// The former executable the last update kept still runs (as the daemon does
// until `korvel restart`): Windows neither removes nor replaces it, and a
// second update says what to do first, before it downloads anything.
TEST_F(UpdateWin, ASecondUpdateWhileTheFormerProgramRunsSaysToRestartFirst) {
  const fs::path previous = app / "korvel.exe.previous.exe";
  fs::copy_file(built(KORVEL_FAKE_TOOL), previous);
  write_file(dir.path() / "held.replies", "*\thang\theld\\n\t\n");
  korvel::testing::Child holder = korvel::testing::Child::start(korvel::testing::ChildStart{
      .program = previous,
      .args = {"__run"},
      .set_env = {{"KORVEL_FAKE_TOOL_REPLIES", util::path_to_utf8(dir.path() / "held.replies")},
                  {"KORVEL_FAKE_TOOL_LOG", util::path_to_utf8(dir.path() / "held.log")}}});
  ASSERT_EQ(holder.read_line(), "held");
  auto refused = update();
  EXPECT_EQ(refused.exit_code, 1u) << refused.out;
  EXPECT_NE(refused.err.find("Error: restart korvel first to finish the last update"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_FALSE(fs::exists(dir.path() / "release.log"));
  EXPECT_EQ(folder(), (std::vector<std::string>{"korvel.exe", "korvel.exe.previous.exe"}));
}

// A program that holds a file open without delete sharing (a reader, a virus
// scan) while no korvel runs it: the refusal is the system call's own, named
// as a file in use, and never says to restart korvel.
TEST_F(UpdateWin, AFileHeldByAnotherProgramIsNamedAsInUse) {
  struct Case {
    const char* held;
    std::string step;  // the update's step that met the file
  };
  const Case cases[] = {
      {"korvel.exe.previous.exe",
       "removing " + util::path_to_utf8(app / "korvel.exe.previous.exe") + "\n"},
      {"korvel.exe", "keeping the old executable as " +
                         util::path_to_utf8(app / "korvel.exe.previous.exe") + "\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.held);
    const fs::path file = app / c.held;
    if (!fs::exists(file)) fs::copy_file(built(KORVEL_FAKE_TOOL), file);
    HANDLE reader = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(reader, INVALID_HANDLE_VALUE);
    auto refused = update();
    ::CloseHandle(reader);
    EXPECT_EQ(refused.exit_code, 1u) << refused.out;
    // The step, the file in use, then the system's own words.
    const std::size_t step = refused.err.find(c.step);
    const std::size_t in_use =
        refused.err.find(std::string(c.held) + " is in use by another program\n");
    const std::size_t system = refused.err.find("(os error 32)\n");
    EXPECT_NE(step, std::string::npos) << refused.err;
    EXPECT_NE(in_use, std::string::npos) << refused.err;
    EXPECT_NE(system, std::string::npos) << refused.err;
    EXPECT_TRUE(step < in_use && in_use < system) << refused.err;
    EXPECT_EQ(refused.err.find("restart korvel"), std::string::npos) << refused.err;
    EXPECT_EQ(refused.err.find("Input/output error"), std::string::npos) << refused.err;
    EXPECT_TRUE(same_text(read_file(exe), original));
    fs::remove(app / "korvel.exe.previous.exe");
  }
}

// A feed with only an installer: it is verified like an executable, then run
// by PowerShell (here the stand-in, beside korvel.exe and first on PATH) with
// the install folder named and the user's module path left out.
TEST_F(UpdateWin, AnInstallerOnlyReleaseIsVerifiedThenRunByPowerShell) {
  installer_only = true;
  fs::copy_file(built(KORVEL_FAKE_TOOL), app / "powershell.exe");
  write_file(dir.path() / "release.replies",
             "*\t0\tinstalled\\n\t\t" + util::path_to_utf8(exe) + "\tnew korvel\n");
  const char* path = std::getenv("PATH");
  auto run = [&] {
    return update({{"PSModulePath", "C:\\modules"},
                   {"PATH", util::path_to_utf8(app) + ";" + (path ? path : "")}});
  };
  tampered = true;
  auto refused = run();
  EXPECT_EQ(refused.exit_code, 1u) << refused.out;
  EXPECT_NE(refused.err.find("failed its signature check; nothing was installed"),
            std::string::npos)
      << refused.err;
  EXPECT_TRUE(same_text(read_file(exe), original));
  EXPECT_FALSE(fs::exists(dir.path() / "release.log"));

  tampered = false;
  auto done = run();
  ASSERT_EQ(done.exit_code, 0u) << done.err;
  // The installer's own output reaches the console first.
  EXPECT_EQ(done.out,
            "installed\ninstalled v0.1.24 (was v0.1.23-rc.7).\nrun `korvel restart` to apply now, "
            "or let the next reboot/service restart pick it up (the running daemon is still on "
            "v0.1.23-rc.7).\n");
  EXPECT_TRUE(same_text(read_file(exe), "new korvel"));
  std::ifstream log(dir.path() / "release.log", std::ios::binary);
  std::string line;
  ASSERT_TRUE(std::getline(log, line));
  auto ran = nlohmann::json::parse(line);
  auto argv = ran["argv"].get<std::vector<std::string>>();
  ASSERT_EQ(argv.size(), 3u) << line;
  EXPECT_EQ(argv[0], "-ExecutionPolicy");
  EXPECT_EQ(argv[1], "ByPass");
  EXPECT_TRUE(argv[2].ends_with("\\installer.ps1")) << argv[2];
  EXPECT_TRUE(ran["env"]["PSModulePath"].is_null()) << line;
  EXPECT_EQ(ran["env"]["KORVEL_INSTALL_DIR"], util::path_to_utf8(app));
  // The downloaded script is gone with its folder.
  EXPECT_FALSE(fs::exists(util::path_from_utf8(argv[2])));
}

// The update is ended (killed, as a logoff or a shutdown would end it) while
// its installer runs: korvel.exe is still a program that runs, and the next
// update clears what the ended one left and installs.
TEST_F(UpdateWin, AnUpdateKilledWhileItsInstallerRunsLeavesAWorkingProgram) {
  installer_only = true;
  fs::copy_file(built(KORVEL_FAKE_TOOL), app / "powershell.exe");
  write_file(dir.path() / "release.replies", "*\thang\tinstalling\\n\t\n");
  const char* path = std::getenv("PATH");
  const std::vector<std::pair<std::string, std::string>> env = {
      {"KORVEL_CONFIG_DIR", util::path_to_utf8(dir.path() / "cfg")},
      {"KORVEL_DATA_DIR", util::path_to_utf8(dir.path() / "data")},
      {"KORVEL_FAKE_TOOL_REPLIES", util::path_to_utf8(dir.path() / "release.replies")},
      {"KORVEL_FAKE_TOOL_LOG", util::path_to_utf8(dir.path() / "release.log")},
      {"PATH", util::path_to_utf8(app) + ";" + (path ? path : "")}};
  {
    korvel::testing::Child updating = korvel::testing::Child::start(
        korvel::testing::ChildStart{.program = exe, .args = {"update"}, .set_env = env});
    // The stand-in's first line is the sign that the installer runs.
    EXPECT_EQ(updating.read_line(), "installing");
  }  // ended here, mid-install
  bool left_folder = false;
  for (const std::string& name : folder()) left_folder |= name.ends_with(".installer");
  EXPECT_TRUE(left_folder) << "the ended update left no installer folder to clear";
  ASSERT_TRUE(fs::is_regular_file(exe));
  EXPECT_TRUE(same_text(read_file(exe), original));
  auto version = korvel::testing::run_child(
      korvel::testing::ChildStart{.program = exe, .args = {"--version"}, .set_env = env});
  EXPECT_EQ(version.exit_code, 0u) << version.err;
  EXPECT_EQ(version.out, "korvel 0.1.23-rc.7\n");

  write_file(dir.path() / "release.replies",
             "*\t0\tinstalled\\n\t\t" + util::path_to_utf8(exe) + "\tnew korvel\n");
  auto again = update(env);
  ASSERT_EQ(again.exit_code, 0u) << again.err;
  EXPECT_TRUE(same_text(read_file(exe), "new korvel"));
  for (const std::string& name : folder()) {
    EXPECT_EQ(name.find(".installer"), std::string::npos) << name;
  }
}

}  // namespace update_win_test
}  // namespace korvel::cli
