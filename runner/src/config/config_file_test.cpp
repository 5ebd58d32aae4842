/*
 * Runs the loading, saving and removal of config.toml and credentials.toml against real files in a
 * temporary folder. A test puts raw bytes, links or modes on disk, calls one of the functions and
 * then compares both the returned value or error and what is left on disk. Errors are compared in
 * two parts: message() is the outermost context, such as "reading config at" or "parsing", and
 * causes() is what lies beneath it. Each test gets its own folder from the fixture, but the steps
 * inside a test share it, so their order matters. Parts that depend on FIFOs, links or Unix modes
 * are left out on Windows.
 */
#include "config/config_file.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/credentials.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::config {
namespace config_file_test {
namespace fs = std::filesystem;
using korvel::testing::read_file;
using korvel::testing::write_file;

// Ends inside the [daemon] table, so text appended to it must open a table of its own or be a
// comment.
const std::string kHead = "version = 2\n[daemon]\ncloud_url = \"u\"\n";

// The name without its first character completes the last digit of the runner id, so "r3" gives an
// id ending in 0003; a name must therefore be one character and one hex digit. The text ends
// inside [runner.codex], and a [runner.x] table appended to it belongs to this runner. Every
// runner gets the same working_dir, which loading accepts because it does not validate.
std::string codex_runner(const std::string& name, const std::string& model) {
  return "[[runner]]\nname = \"" + name + "\"\nrunner_id = \"00000000-0000-4000-8000-00000000000" +
         name.substr(1) +
         "\"\n[runner.workspace]\nworking_dir = \"/w\"\n[runner.codex]\nbinary = \"codex\"\n"
         "model_default = \"" +
         model + "\"\n";
}

class ConfigFileTest : public ::testing::Test {
 protected:
  // Declared before `paths`, whose initializer uses it: members are initialized in the order of
  // declaration.
  korvel::testing::TempDir dir;
  Paths paths{dir / "config", dir / "data", dir / "data" / "runtime"};
};

TEST_F(ConfigFileTest, LoadFailures) {
  auto missing = load_config(paths);
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "reading config at " + config_toml_path(paths).string());
#ifdef _WIN32
  // Its folder is missing too: the system's "path not found".
  ASSERT_EQ(missing.error().causes().size(), 1u);
  EXPECT_TRUE(missing.error().causes()[0].ends_with("(os error 3)")) << missing.error().full();
#else
  // A single cause: the added text about a symbolic link must not appear when the name itself is
  // absent.
  EXPECT_EQ(missing.error().causes(),
            std::vector<std::string>{"No such file or directory (os error 2)"});
#endif
  EXPECT_FALSE(fs::exists(config_toml_path(paths)));
#ifndef _WIN32
  // A link whose target is gone names both.
  fs::create_directories(paths.config_dir);
  const fs::path gone = dir / "dotfiles" / "config.toml";
  fs::create_symlink(gone, config_toml_path(paths));
  auto dangling = load_config(paths);
  ASSERT_FALSE(dangling.ok());
  // The outermost cause comes first: reading_error wraps the system's error in the sentence about
  // the link, and then wraps both in "reading config at".
  EXPECT_EQ(dangling.error().causes(),
            (std::vector<std::string>{config_toml_path(paths).string() + " is a symbolic link to " +
                                          gone.string() + ", which does not exist",
                                      "No such file or directory (os error 2)"}));
  // Takes the link away so that the cases below work on a plain file at this path.
  fs::remove(config_toml_path(paths));
#endif

  // The first byte that is not UTF-8 is named by its line: a stray byte, a
  // file in the ANSI code page (PowerShell 5.1's Set-Content), a character
  // cut short at the end.
  const std::pair<std::string, std::string> not_utf8_cases[] = {
      {"version = 2\n\xff\n", "line 2 holds the byte 0xFF"},
      {"\xEF\xBB\xBFversion = 2\r\n# Zo\xEB\r\n# caf\xE9\r\n", "line 2 holds the byte 0xEB"},
      {"\xE9t\xE9 = 1\n", "line 1 holds the byte 0xE9"},
      {"version = 2\n\n\n# \xC3\xA9 \xE2\x82", "line 4 holds the byte 0xE2"},
  };
  for (const auto& [text, where] : not_utf8_cases) {
    SCOPED_TRACE(where);
    write_file(config_toml_path(paths), text);
    auto not_utf8 = load_config(paths);
    ASSERT_FALSE(not_utf8.ok());
    EXPECT_EQ(not_utf8.error().message(), "reading config at " + config_toml_path(paths).string());
    EXPECT_EQ(not_utf8.error().causes(),
              std::vector<std::string>{"config.toml is not UTF-8: " + where + "; save it as UTF-8"});
  }

  // What PowerShell 5.1's `>` writes: UTF-16, little-endian, with a mark, or
  // (other tools) either order without one.
  auto utf16 = [](std::string_view text, bool big_endian, bool mark) {
    std::string out = mark ? (big_endian ? "\xFE\xFF" : "\xFF\xFE") : "";
    // Right for ASCII only, as the other byte of each pair is always zero: "v" becomes 76 00 in
    // little-endian order and 00 76 in big-endian order.
    for (char c : text) {
      out += big_endian ? '\0' : c;
      out += big_endian ? c : '\0';
    }
    return out;
  };
  // The last pair has no mark. Its zero bytes are valid UTF-8, so a check for UTF-8 alone would
  // let that text through to the parser.
  for (auto [big_endian, mark] : {std::pair{false, true}, {true, true}, {false, false}}) {
    write_file(config_toml_path(paths), utf16("version = 2\n", big_endian, mark));
    auto wide = load_config(paths);
    ASSERT_FALSE(wide.ok());
    EXPECT_EQ(wide.error().causes(),
              std::vector<std::string>{"config.toml is saved as UTF-16; save it as UTF-8"})
        << big_endian << mark;
  }

  // An empty file is read without error and fails only in the parser. load_config then waits for
  // the file to settle before it reports, so this case and the next can take a moment. Finding
  // just one cause also shows that the file counted as settled, since otherwise the "still
  // writing" text would be a second one.
  write_file(config_toml_path(paths), "");
  auto empty = load_config(paths);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().message(), "parsing " + config_toml_path(paths).string());
  EXPECT_EQ(empty.error().causes(), std::vector<std::string>{"missing field `version`"});

  write_file(config_toml_path(paths), "version = 2\nversion = 3\n");
  auto syntax = load_config(paths);
  ASSERT_FALSE(syntax.ok());
  EXPECT_EQ(syntax.error().message(), "parsing " + config_toml_path(paths).string());
  ASSERT_EQ(syntax.error().causes().size(), 1u);
  EXPECT_NE(syntax.error().causes()[0].find(" at line 2 column "), std::string::npos);
}

// config.toml and credentials.toml are the user's files: links may make them
// anything, and a dotfiles repository keeps them as links.
TEST_F(ConfigFileTest, OddUserFilesAreRefusedAndLinksAreSavedThrough) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kFifo;
#else
  fs::create_directories(paths.config_dir);
  const fs::path fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const fs::path big = dir / "big.toml";
  // 5 MiB of padding is over the limit of 4194304 bytes. It sits in a comment, so the size is the
  // only thing wrong with the file.
  write_file(big, kHead + "# " + std::string(5 * 1024 * 1024, 'x') + "\n");
  struct Case {
    const char* what;
    fs::path target;
    std::string cause;
  };
  const std::vector<Case> cases = {
      {"a FIFO", fifo, "not a regular file (a FIFO)"},
      {"a device that never ends", "/dev/zero", "not a regular file (a character device)"},
      {"a folder", dir.path(), "not a regular file (a folder)"},
      {"a file of more than 4 MiB", big, "larger than 4194304 bytes"},
  };
  // Each target is tried behind both names, as the two loaders must refuse the same things. The
  // targets exist, so the cause is the refusal alone, without the text for a dangling link.
  for (const Case& c : cases) {
    for (const fs::path& file : {config_toml_path(paths), credentials_toml_path(paths)}) {
      SCOPED_TRACE(std::string(c.what) + " as " + file.filename().string());
      fs::remove(file);
      fs::create_symlink(c.target, file);
      std::vector<std::string> causes;
      if (file == config_toml_path(paths)) {
        auto loaded = load_config(paths);
        ASSERT_FALSE(loaded.ok());
        causes = loaded.error().causes();
      } else {
        auto loaded = load_credentials(paths);
        ASSERT_FALSE(loaded.ok());
        causes = loaded.error().causes();
      }
      EXPECT_EQ(causes, std::vector<std::string>{c.cause});
      // Removes the link, not its target, which in one case is the test's own folder. The name
      // must also be free for the link created further down.
      fs::remove(file);
    }
  }

  // A save writes where the link points, and the link stays.
  fs::create_directories(dir / "dotfiles");
  const fs::path kept = dir / "dotfiles" / "config.toml";
  write_file(kept, kHead);
  fs::create_symlink(kept, config_toml_path(paths));
  Config c = new_config("https://saved.example");
  ASSERT_TRUE(save_config(paths, c).ok());
  EXPECT_TRUE(fs::is_symlink(config_toml_path(paths)));
  EXPECT_NE(read_file(kept).find("https://saved.example"), std::string::npos);
  auto loaded = load_config(paths);
  ASSERT_TRUE(loaded.ok()) << loaded.error().full();
  EXPECT_EQ(loaded->daemon.cloud_url, "https://saved.example");
  // Nothing was left beside the link either.
  std::vector<std::string> beside;
  // The temporary file belongs beside the link's target, so the link's folder must hold the link
  // and nothing else.
  for (const auto& e : fs::directory_iterator(paths.config_dir))
    beside.push_back(e.path().filename().string());
  EXPECT_EQ(beside, std::vector<std::string>{"config.toml"});

  const fs::path kept_credentials = dir / "dotfiles" / "credentials.toml";
  write_file(kept_credentials, "");
  fs::create_symlink(kept_credentials, credentials_toml_path(paths));
  Credentials creds;
  creds.connection_id = util::Uuid::new_v4();
  creds.issued_at = util::system_clock().now();
  ASSERT_TRUE(save_credentials(paths, creds).ok());
  EXPECT_TRUE(fs::is_symlink(credentials_toml_path(paths)));
  // The id is new in this run and the file was empty before, so finding it here proves that the
  // save went through the link.
  EXPECT_NE(read_file(kept_credentials).find(creds.connection_id.to_string()), std::string::npos);
#endif
}

// Both files can hold tokens: one that came back from a backup readable by
// others is closed to them as it is read, and the user is told.
TEST_F(ConfigFileTest, UserFilesOpenToOthersAreNarrowedAtRead) {
#ifdef _WIN32
  GTEST_SKIP() << korvel::testing::windows_gap::kFileModes;
#else
  struct Case {
    std::string file;
    fs::perms mode;
    std::string warned_mode;  // empty: nothing to narrow, no WARN
    // The default fits the modes whose owner part is already 6. 0444 keeps only 0400. 0044 gives
    // its owner nothing, and is expected to end at 0600 rather than 0000.
    fs::perms narrowed = fs::perms(0600);
  };
  // Only others' bits go: a file its owner made read-only stays so.
  const std::vector<Case> cases = {
      {"config.toml", fs::perms(0644), "0644"},
      {"config.toml", fs::perms(0660), "0660"},
      {"credentials.toml", fs::perms(0604), "0604"},
      {"credentials.toml", fs::perms(0640), "0640"},
      {"config.toml", fs::perms(0444), "0444", fs::perms(0400)},
      {"config.toml", fs::perms(0044), "0044"},
      {"config.toml", fs::perms(0600), ""},
      {"credentials.toml", fs::perms(0400), ""},
  };
  write_file(config_toml_path(paths), kHead);
  write_file(credentials_toml_path(paths),
             "connection_id = \"00000000-0000-4000-8000-000000000001\"\n"
             "connection_secret = \"\"\nissued_at = \"2026-01-01T00:00:00Z\"\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file + " " + c.warned_mode);
    const fs::path file = paths.config_dir / c.file;
    // Set anew for each case, because the load before it may have narrowed the same file.
    fs::permissions(file, c.mode);
    // Made anew for each case and before the load, so the count of records below covers this one
    // load.
    util::log::CaptureSink logs;
    const bool read =
        c.file == "config.toml" ? load_config(paths).ok() : load_credentials(paths).ok();
    EXPECT_TRUE(read);
    const fs::perms after = fs::status(file).permissions() & fs::perms::mask;
    if (c.warned_mode.empty()) {
      EXPECT_EQ(after, c.mode);
      // The streamed lines()[0] is evaluated only if the expectation fails, which means that there
      // is a record to show.
      EXPECT_TRUE(logs.records().empty()) << logs.lines()[0];
      continue;
    }
    EXPECT_EQ(after, c.narrowed);
    ASSERT_EQ(logs.records().size(), 1u);
    EXPECT_TRUE(logs.contains(fmt::format(
        "WARN korvel::config: {} was open to other users (mode {}); narrowed it to {:04o}",
        file.string(), c.warned_mode, static_cast<unsigned>(c.narrowed))))
        << logs.lines()[0];
  }
#endif
}

TEST_F(ConfigFileTest, LoadForgetsTheRetiredCodexModelOnly) {
  // Only r1 holds the exact retired name; the others differ by case, by a suffix and by a leading
  // space. The closing [runner.claude_code] table belongs to r4, the last runner, and shows that
  // the same name is kept outside the codex section.
  write_file(config_toml_path(paths),
             kHead + codex_runner("r1", "gpt-5-codex") + codex_runner("r2", "GPT-5-codex") +
                 codex_runner("r3", "gpt-5-codex-mini") + codex_runner("r4", " gpt-5-codex") +
                 "[runner.claude_code]\nmodel_default = \"gpt-5-codex\"\n");
  const std::string before = read_file(config_toml_path(paths));
  auto config = load_config(paths);
  ASSERT_TRUE(config.ok()) << config.error().full();
  ASSERT_EQ(config->runner.size(), 4u);
  EXPECT_FALSE(config->runner[0].codex.model_default);
  EXPECT_EQ(config->runner[1].codex.model_default, "GPT-5-codex");
  EXPECT_EQ(config->runner[2].codex.model_default, "gpt-5-codex-mini");
  EXPECT_EQ(config->runner[3].codex.model_default, " gpt-5-codex");
  EXPECT_EQ(config->runner[3].claude_code.model_default, "gpt-5-codex");
  EXPECT_EQ(read_file(config_toml_path(paths)), before);  // loading never rewrites
}

TEST_F(ConfigFileTest, SaveCreatesTheFoldersAndAPrivateFile) {
  Config config = new_config("https://cloud.test");
  config.cli = CliSection{"secret-token", std::nullopt, std::nullopt};
  ASSERT_TRUE(save_config(paths, config).ok());
  EXPECT_TRUE(fs::is_directory(paths.runtime_dir));
  EXPECT_TRUE(fs::is_directory(paths.data_dir / "logs"));
#ifndef _WIN32  // a Windows file's access is its descriptor's, which wine does not keep
  // There was no earlier file whose mode could be carried over, so this is the mode a new file
  // gets.
  EXPECT_EQ(fs::status(config_toml_path(paths)).permissions() & fs::perms::mask,
            fs::perms::owner_read | fs::perms::owner_write);
#endif
  // Only the target is left in the folder: no temporary file remains.
  std::vector<std::string> names;
  for (const auto& entry : fs::directory_iterator(paths.config_dir)) {
    names.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"config.toml"});
  auto back = load_config(paths);
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, config);
}

TEST_F(ConfigFileTest, FailedRenderLeavesTheFileAlone) {
  ASSERT_TRUE(save_config(paths, new_config("old")).ok());
  const std::string before = read_file(config_toml_path(paths));
  Config bad = new_config("new");
  WorkdirConfig w;
  w.name = "w";
  w.path = "/r";
  // 2^63 is one more than the largest signed 64-bit integer, so the document cannot be rendered.
  // save_config renders before it opens anything for writing, which is why the old file survives
  // and why the message carries no "writing" context.
  w.pool_size = std::uint64_t{1} << 63;
  bad.workdir.push_back(w);
  auto saved = save_config(paths, bad);
  ASSERT_FALSE(saved.ok());
  EXPECT_EQ(saved.error().message(), "out-of-range value for u64 type");
  EXPECT_EQ(read_file(config_toml_path(paths)), before);
}

TEST_F(ConfigFileTest, WriteAtomicNamesAParentItCannotCreate) {
  // A regular file stands where a parent folder is needed, so "file/sub" cannot be created. The
  // error names that folder, not the target.
  write_file(dir / "file", "x");
  auto written = write_atomic(dir / "file" / "sub" / "target.toml", "data");
  ASSERT_FALSE(written.ok());
  EXPECT_EQ(written.error().message(), "creating " + (dir / "file" / "sub").string());
  ASSERT_TRUE(write_atomic(dir / "new" / "target.toml", "data").ok());
  EXPECT_EQ(read_file(dir / "new" / "target.toml"), "data");
}

TEST_F(ConfigFileTest, RemoveLocalConfig) {
  EXPECT_TRUE(remove_local_config(paths).ok());  // neither file: nothing to do

  // With config.toml absent, the removal must skip it and still go on to credentials.toml.
  write_file(credentials_toml_path(paths), "x");
  EXPECT_TRUE(remove_local_config(paths).ok());
  EXPECT_FALSE(fs::exists(credentials_toml_path(paths)));

  write_file(config_toml_path(paths), "x");
  write_file(credentials_toml_path(paths), "x");
  write_file(paths.config_dir / "other", "kept");
  EXPECT_TRUE(remove_local_config(paths).ok());
  EXPECT_FALSE(fs::exists(config_toml_path(paths)));
  EXPECT_FALSE(fs::exists(credentials_toml_path(paths)));
  EXPECT_TRUE(fs::exists(paths.config_dir / "other"));

  // A folder in place of config.toml cannot be removed as a file.
  fs::create_directories(config_toml_path(paths) / "inner");
  write_file(credentials_toml_path(paths), "x");
  auto removed = remove_local_config(paths);
  ASSERT_FALSE(removed.ok());
  EXPECT_EQ(removed.error().message(), "removing " + config_toml_path(paths).string());
  EXPECT_TRUE(fs::exists(credentials_toml_path(paths)));  // the second is not tried
}

}  // namespace config_file_test
}  // namespace korvel::config
