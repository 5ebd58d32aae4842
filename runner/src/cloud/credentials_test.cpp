/*
 * Checks the credentials file at three levels: the exact text rendered, the refusals of the
 * renderer and the parser, and the behaviour on a real disk. The disk tests work in temporary
 * folders and look at contents, permission bits and leftover files after both successful and
 * failed writes. The sample function supplies the records, so each test spells out only the values
 * it cares about. FileSizeLimit changes settings of the whole process, so its scope must stay
 * small.
 */
#include "cloud/credentials.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"

namespace korvel::cloud {
namespace {
namespace credentials_t {

namespace fs = std::filesystem;

// The defaults form a valid record with a fixed id. The id text is dereferenced without a check,
// so it must remain a well-formed UUID.
RunnerCredentialsFile sample(std::string name = "laptop", std::string token = "rt_abc",
                             std::uint64_t generation = 3) {
  RunnerCredentialsFile f;
  f.runner.id = *util::Uuid::parse("67e55044-10b1-426f-9247-bb680e5fe0c8");
  f.runner.name = std::move(name);
  f.refresh.token = std::move(token);
  f.refresh.generation = generation;
  return f;
}

// The mask drops the file type bits and keeps the permissions with the setuid, setgid and sticky
// bits: a regular file's 0100600 becomes 0600. If stat fails, the expectation records it and the
// zeroed struct makes the result 0.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 07777;
}

// Lists names in whatever order the folder yields them, so a comparison with a fixed list is
// dependable only for a single entry, as the tests here use it.
std::vector<std::string> folder_entries(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  return names;
}

// Makes every write beyond `bytes` of one file fail (EFBIG) while it lives, so
// a write fails part-way even for root, whom folder permissions do not stop.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    // Crossing the limit raises SIGXFSZ, which ends the process by default. Ignoring it first lets
    // the write return EFBIG instead; the destructor goes the other way round and lifts the limit
    // before it restores the handler.
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    rlimit lim = saved_;
    // Only the soft limit is lowered. An unprivileged process may raise that again up to its hard
    // limit, but could not undo a lowered hard limit.
    lim.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit saved_{};
  sighandler_t old_handler_{};
};

// Compares whole texts, so a change in key order, spacing or the blank line between the tables
// fails here. The second record shows that generation 0 is written out, not left off.
TEST(RunnerCredentialsTest, ExactText) {
  EXPECT_EQ(*render_runner_credentials_toml(sample()),
            "[runner]\n"
            "id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
            "name = \"laptop\"\n"
            "\n"
            "[refresh]\n"
            "token = \"rt_abc\"\n"
            "generation = 3\n");
  EXPECT_EQ(*render_runner_credentials_toml(sample("n", "t", 0)),
            "[runner]\n"
            "id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n"
            "name = \"n\"\n"
            "\n"
            "[refresh]\n"
            "token = \"t\"\n"
            "generation = 0\n");
}

// Each record goes through render and parse and must come back equal. The values hold what TOML
// quoting can trip over: both kinds of quotes, backslashes, tabs, line breaks, a CR LF pair that
// must not be normalised, and empty strings. The last one also carries the largest generation that
// can be written.
TEST(RunnerCredentialsTest, AwkwardTextsReadBackUnchanged) {
  const std::vector<RunnerCredentialsFile> cases = {
      sample(R"(say "hi")", R"(back\slash)"),
      sample("it's \"both\"", "'''\"\"\""),
      sample("Zoë’s ноутбук 🚀", "tab\there"),
      sample("line\nbreak", "cr\r\nlf"),
      sample("", "", std::numeric_limits<std::int64_t>::max()),
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.runner.name);
    auto text = render_runner_credentials_toml(c);
    ASSERT_TRUE(text.ok()) << text.error().full();
    auto back = parse_runner_credentials_toml(*text);
    ASSERT_TRUE(back.ok()) << back.error().full() << "\n" << *text;
    EXPECT_EQ(*back, c);
  }
}

TEST(RunnerCredentialsTest, RenderRefusals) {
  struct Case {
    RunnerCredentialsFile file;
    std::string cause;
  };
  // The cast comes before the addition, so the sum is done in unsigned arithmetic; adding 1 to
  // INT64_MAX as a signed value would overflow.
  const std::uint64_t too_big =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  // FF is never a UTF-8 byte, and C0 AF is an overlong form of "/", which strict UTF-8 forbids.
  // One bad text sits in the name and the other in the token, so both checks are exercised.
  const std::vector<Case> cases = {
      {sample("n", "t", too_big), "generation 9223372036854775808 does not fit a TOML integer"},
      {sample("bad\xff", "t"), "string contains invalid UTF-8 characters"},
      {sample("n", "\xc0\xaf"), "string contains invalid UTF-8 characters"},
  };
  for (const auto& c : cases) {
    auto r = render_runner_credentials_toml(c.file);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "serializing credentials");
    EXPECT_EQ(r.error().causes(), std::vector<std::string>{c.cause});
  }
}

TEST(RunnerCredentialsTest, ParseRefusals) {
  const std::string id = "id = \"67e55044-10b1-426f-9247-bb680e5fe0c8\"\n";
  struct Case {
    std::string text;
    std::string message;
  };
  // Each text leaves out one required part and keeps enough of the rest for the parser to reach
  // that check: the second has a complete runner table, so the missing refresh table is what gets
  // reported.
  const std::vector<Case> cases = {
      {"[refresh]\ntoken = \"t\"\ngeneration = 1\n", "missing field `runner`"},
      {"[runner]\n" + id, "missing field `refresh`"},
      {"[runner]\nname = \"x\"\n[refresh]\ntoken = \"t\"\ngeneration = 1\n", "missing field `id`"},
      {"[runner]\n" + id + "[refresh]\ngeneration = 1\n", "missing field `token`"},
      {"[runner]\n" + id + "[refresh]\ntoken = \"t\"\n", "missing field `generation`"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = parse_runner_credentials_toml(c.text);
    ASSERT_FALSE(r.ok());
    // Only the beginning is compared, so anything the parser adds after the field name does not
    // matter.
    EXPECT_EQ(r.error().message().substr(0, c.message.size()), c.message);
  }
  // Wrong types and values fail too, whatever the reader's wording.
  for (const std::string& text : std::vector<std::string>{
           "[runner]\nid = \"not-a-uuid\"\n[refresh]\ntoken = \"t\"\ngeneration = 1\n",
           "[runner]\n" + id + "[refresh]\ntoken = \"t\"\ngeneration = -1\n",
           "[runner]\n" + id + "[refresh]\ntoken = 5\ngeneration = 1\n", "runner = 1\n",
           "[runner\n"}) {
    EXPECT_FALSE(parse_runner_credentials_toml(text).ok()) << text;
  }
  // A missing name and extra keys are fine.
  auto r = parse_runner_credentials_toml(
      "[runner]\n" + id + "extra = true\n[refresh]\ntoken = \"t\"\ngeneration = 7\n");
  // Here the runner table has an unknown key and no name, and still loads.
  ASSERT_TRUE(r.ok()) << r.error().full();
  EXPECT_EQ(r->runner.name, "");
  EXPECT_EQ(r->refresh.generation, 7u);
}

// Three folder levels are missing at the start, so the write has to create them. The listing
// afterwards must hold the credentials file alone, which shows that no temporary file was left
// beside it.
TEST(RunnerCredentialsTest, WriteCreatesFoldersPrivately) {
  ::korvel::testing::TempDir tmp;
  const fs::path file =
      tmp / "data" / "runners" / "67e55044-10b1-426f-9247-bb680e5fe0c8" / "credentials.toml";
  ASSERT_TRUE(write_runner_credentials(file, sample()).ok());
  EXPECT_EQ(::korvel::testing::read_file(file), *render_runner_credentials_toml(sample()));
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_EQ(mode_of(file.parent_path()), 0700u);
  EXPECT_EQ(folder_entries(file.parent_path()), std::vector<std::string>{"credentials.toml"});
  auto back = read_runner_credentials(file);
  ASSERT_TRUE(back.ok()) << back.error().full();
  EXPECT_EQ(*back, sample());
}

// The old file has an invalid id, an extra key and mode 0644. The write does not read or merge it:
// hand_added disappears and the mode becomes 0600, which would fail if the old file's permissions
// were carried over.
TEST(RunnerCredentialsTest, WriteReplacesTheWholeFile) {
  ::korvel::testing::TempDir tmp;
  const fs::path file = tmp / "credentials.toml";
  ::korvel::testing::write_file(file, "[runner]\nid = \"x\"\nhand_added = 1\n");
  ::chmod(file.c_str(), 0644);
  ASSERT_TRUE(write_runner_credentials(file, sample("n", "t2", 9)).ok());
  EXPECT_EQ(::korvel::testing::read_file(file),
            *render_runner_credentials_toml(sample("n", "t2", 9)));
  EXPECT_EQ(mode_of(file), 0600u);
}

TEST(RunnerCredentialsTest, FailedWritesLeaveTheOldFile) {
  ::korvel::testing::TempDir tmp;
  const fs::path file = tmp / "credentials.toml";
  ASSERT_TRUE(write_runner_credentials(file, sample()).ok());
  // Kept as the reference for the end of the test, after both failures have had their chance to
  // damage the file.
  const std::string old_text = ::korvel::testing::read_file(file);

  {
    // Out of range: nothing is touched.
    auto r = write_runner_credentials(file, sample("n", "t", ~std::uint64_t{0}));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "serializing credentials");
  }
  {
    // The new text is cut off part-way through the temporary file.
    FileSizeLimit limit(16);
    // Sixteen bytes hold the 9 of the "[runner]" line and the first 7 of the id line, so the write
    // breaks off inside the id. The limit ends with this block, before the old file is read back.
    auto r = write_runner_credentials(file, sample("a-much-longer-runner-name", "t", 4));
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "writing " + file.string());
    EXPECT_FALSE(r.error().causes().empty());
  }
  EXPECT_EQ(::korvel::testing::read_file(file), old_text);
  // The temporary file from the failed write must be gone as well, not just the old text kept.
  EXPECT_EQ(folder_entries(tmp.path()), std::vector<std::string>{"credentials.toml"});
}

TEST(RunnerCredentialsTest, WriteAndReadFailures) {
  ::korvel::testing::TempDir tmp;
  ::korvel::testing::write_file(tmp / "plain", "x");
  {
    // "plain" is a regular file, so no folder can be created below it, even by root. The message
    // names the folder that was wanted, not the file that stood in the way.
    auto r = write_runner_credentials(tmp / "plain" / "runners" / "credentials.toml", sample());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "creating " + (tmp / "plain" / "runners").string());
    EXPECT_FALSE(r.error().causes().empty());
  }
  // Neither path has a file name, so both are refused before any folder is created; rendering has
  // already succeeded by then, as the sample is valid.
  for (const fs::path& p : {fs::path("/"), fs::path("")}) {
    auto r = write_runner_credentials(p, sample());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "credentials path has no parent");
  }
  {
    auto r = read_runner_credentials(tmp / "missing.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "reading credentials at " + (tmp / "missing.toml").string());
  }
  {
    ::korvel::testing::write_file(tmp / "bad.toml", "[runner]\n");
    // The file can be read but its runner table has no id, so the failure belongs to the parsing
    // stage and carries that prefix rather than the reading one.
    auto r = read_runner_credentials(tmp / "bad.toml");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), "parsing " + (tmp / "bad.toml").string());
  }
}

}  // namespace credentials_t
}  // namespace
}  // namespace korvel::cloud
