// The korvel_asset_gen program as the build runs it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "testing/support/temp_dir.h"

namespace korvel::asset_generator {
namespace {

namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::TempDir;
using korvel::testing::write_file;

// The exit code is -1 when the program did not exit by itself, for instance when a signal ended
// it.
struct GenRun {
  int exit_code;
  std::string err;
};

// The command goes through the shell without quoting, so paths and arguments must be free of
// spaces and shell characters. Each run overwrites the "stderr" file in the folder.
GenRun run_generator(const TempDir& dir, const std::string& args) {
  std::string cmd = std::string(KORVEL_ASSET_GEN) + " " + args + " 2>" + (dir / "stderr").string();
  int status = std::system(cmd.c_str());
  // std::system returns a wait status, not the exit code, so it has to be unpacked first.
  return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, read_file(dir / "stderr")};
}

TEST(AssetGenProgram, WritesTheSourceAndADepfileAndLeavesAnUnchangedOutputAlone) {
  TempDir dir;
  write_file(dir / "dist/index.html", "<!DOCTYPE html>");
  write_file(dir / "dist/assets/app.js", "export {};");
  const std::string out = (dir / "table.cpp").string();
  const std::string args = "--dist " + (dir / "dist").string() + " --output " + out +
                           " --function gen_test::table --depfile " + out + ".d --quality 5";
  GenRun first = run_generator(dir, args);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  std::string source = read_file(out);
  // The qualified name is split: "gen_test" becomes the namespace and "table" the function inside
  // it.
  EXPECT_NE(source.find("korvel::frontend_assets::AssetTable table() {"), std::string::npos);
  EXPECT_NE(source.find("namespace gen_test {"), std::string::npos);
  std::string depfile = read_file(out + ".d");
  // Searching backwards from position 0 can only match at the start, so this tests that the
  // depfile begins with the output as its target.
  EXPECT_EQ(depfile.rfind(out + ":", 0), 0u) << depfile;
  // The folder "dist/assets" is expected as well as the files: adding or removing a file changes
  // the folder's time, which lets the build notice it.
  for (const char* dep : {"dist/index.html", "dist/assets/app.js", "dist/assets"}) {
    EXPECT_NE(depfile.find((dir / dep).string()), std::string::npos) << dep;
  }

  auto written = fs::last_write_time(out);
  // Moving the time back an hour makes a rewrite visible even where file times are coarse.
  fs::last_write_time(out, written - std::chrono::hours(1));
  // Read back rather than computed, because the file system may round the time it stores.
  auto backdated = fs::last_write_time(out);
  GenRun again = run_generator(dir, args);
  ASSERT_EQ(again.exit_code, 0) << again.err;
  EXPECT_EQ(fs::last_write_time(out), backdated);

  // The counterpart of the unchanged run: new content has to reach the output.
  write_file(dir / "dist/assets/app.js", "export const changed = 1;");
  GenRun changed = run_generator(dir, args);
  ASSERT_EQ(changed.exit_code, 0) << changed.err;
  // Not EXPECT_NE: a failure would print the whole generated file twice.
  EXPECT_FALSE(read_file(out) == source) << "the generated file did not change";
}

TEST(AssetGenProgram, BadInputFailsWithAMessageAndWritesNothing) {
  struct FailCase {
    const char* name;
    bool with_page;
    std::string extra;  // replaces the usual --function and --quality
    const char* message;
  } cases[] = {
      {"no index.html", false, "--function a::b", "has no index.html"},
      {"no function", true, "", "missing --function"},
      {"bad function name", true, "--function a::1b", "is not a qualified function name"},
      {"quality out of range", true, "--function a::b --quality 12", "--quality takes 0 to 11"},
      {"unknown option", true, "--function a::b --colour red", "unknown option --colour"},
  };
  // A new folder for each case, so that an output file found at the end can only come from this
  // run.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // Written in every case so that "dist" exists; the case without a page then fails for the lack
    // of index.html and not for a missing folder.
    write_file(dir / "dist/robots.txt", "User-agent: *");
    if (c.with_page) write_file(dir / "dist/index.html", "<p>");
    GenRun r = run_generator(dir, "--dist " + (dir / "dist").string() + " --output " +
                                      (dir / "table.cpp").string() + " " + c.extra);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_FALSE(fs::exists(dir / "table.cpp"));
  }
  // Here the folder given to --dist is never created, which has its own message.
  TempDir dir;
  GenRun r = run_generator(dir, "--dist " + (dir / "none").string() + " --output " +
                                    (dir / "table.cpp").string() + " --function a::b");
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("is not a folder"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace korvel::asset_generator
