// The working directory of a runner without a pool, cloned over git:// from a
// local daemon (the clone refuses local paths and file URLs as sources).
#include <gtest/gtest.h>

#include "testing/support/git_fixture.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/text.h"
#include "workspace/git.h"
#include "workspace/run_branch.h"

namespace korvel::workspace {
namespace clone_test {
namespace clone_t {
namespace fs = std::filesystem;
using korvel::testing::git_sync;

struct Served {
  korvel::testing::TempDir tmp;
  korvel::testing::ServedRepo repo;
  async::Runtime rt{2};

  Served() {
    auto served = korvel::testing::serve_repo(tmp.path(), "repo",
                                              {{"README", "hello\n"}, {"src/main.c", "int x;\n"}});
    if (!served.ok()) throw std::runtime_error(served.error().full());
    repo = std::move(served).value();
  }
  std::variant<PreparedWorkingDir, WorkingDirError> prepare(const fs::path& dir,
                                                            std::optional<std::string> url) {
    return async::test::run(rt, prepare_working_dir(dir, std::move(url)));
  }
};

TEST(CloneWorkingDir, FreshCloneOverGit) {
  Served s;
  fs::path dir = s.tmp.path() / "runner" / "work";
  auto r = s.prepare(dir, s.repo.url);
  ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(r)) << std::get<WorkingDirError>(r).text();
  EXPECT_EQ(std::get<PreparedWorkingDir>(r).kind, PreparedWorkingDir::Kind::Cloned);
  EXPECT_EQ(std::get<PreparedWorkingDir>(r).path, dir);
  EXPECT_EQ(korvel::testing::read_file(dir / "src" / "main.c"), "int x;\n");
  EXPECT_EQ(*git_sync(dir, {"rev-parse", "HEAD"}), s.repo.first_commit);
  EXPECT_EQ(*git_sync(dir, {"remote", "get-url", "origin"}), s.repo.url);
}

TEST(CloneWorkingDir, EmptyFolderIsClonedIntoAndSchemeCheckIgnoresCase) {
  Served s;
  fs::path dir = s.tmp.path() / "empty";
  fs::create_directories(dir);
  auto r = s.prepare(dir, s.repo.url);
  ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(r)) << std::get<WorkingDirError>(r).text();
  EXPECT_EQ(std::get<PreparedWorkingDir>(r).kind, PreparedWorkingDir::Kind::Cloned);
  EXPECT_TRUE(fs::exists(dir / "README"));

  // A scheme in capitals passes the check and reaches git (which itself only
  // knows the lower-case transport names, so the clone fails there).
  std::string upper = s.repo.url;
  upper.replace(0, 3, "GIT");
  auto u = s.prepare(s.tmp.path() / "upper", upper);
  ASSERT_TRUE(std::holds_alternative<WorkingDirError>(u));
  EXPECT_EQ(std::get<WorkingDirError>(u).kind, WorkingDirError::Kind::CloneFailed);
}

TEST(CloneWorkingDir, ExistingCloneIsReusedWithoutFetching) {
  Served s;
  fs::path dir = s.tmp.path() / "work";
  ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(s.prepare(dir, s.repo.url)));
  korvel::testing::write_file(dir / "local-change", "mine\n");
  // Origin moves on; a reused checkout does not see it until someone fetches.
  auto second = korvel::testing::commit_files(s.repo.seed, {{"NEW", "n\n"}}, "second");
  ASSERT_TRUE(second.ok()) << second.error().full();
  ASSERT_TRUE(git_sync(s.repo.seed, {"push", "-q"}).ok());

  // Also with a URL that would not clone: an existing checkout is taken as it is.
  for (std::optional<std::string> url :
       {std::optional<std::string>(s.repo.url), std::optional<std::string>("file:///nowhere"),
        std::optional<std::string>()}) {
    auto r = s.prepare(dir, url);
    ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(r));
    EXPECT_EQ(std::get<PreparedWorkingDir>(r).kind, PreparedWorkingDir::Kind::Existing);
  }
  EXPECT_EQ(korvel::testing::read_file(dir / "local-change"), "mine\n");
  EXPECT_EQ(*git_sync(dir, {"rev-parse", "HEAD"}), s.repo.first_commit);
  EXPECT_FALSE(git_sync(dir, {"cat-file", "-e", *second + "^{commit}"}).ok());
}

TEST(CloneWorkingDir, RefusedSources) {
  Served s;
  fs::path served_path = s.repo.bare;
  // The message quotes the source as it was given: the backslashes of a
  // Windows path come out escaped.
  const std::string urls[] = {
      "file://" + served_path.string(), served_path.string(), " " + s.repo.url, "-u" + s.repo.url,
      "ext::sh -c touch% /tmp/pwned",
  };
  int n = 0;
  for (const auto& url : urls) {
    fs::path dir = s.tmp.path() / ("refused-" + std::to_string(n++));
    auto r = s.prepare(dir, url);
    ASSERT_TRUE(std::holds_alternative<WorkingDirError>(r)) << url;
    EXPECT_EQ(std::get<WorkingDirError>(r).kind, WorkingDirError::Kind::UnsupportedScheme);
    EXPECT_EQ(std::get<WorkingDirError>(r).text(),
              "repo_url has an unsupported scheme: " + util::quoted(url));
    EXPECT_TRUE(korvel::workspace::dir_is_empty(dir)) << url;
  }
}

TEST(CloneWorkingDir, MissingRepositoryIsACloneFailure) {
  Served s;
  fs::path dir = s.tmp.path() / "work";
  auto r = s.prepare(dir, s.repo.daemon->url("absent.git"));
  ASSERT_TRUE(std::holds_alternative<WorkingDirError>(r));
  const auto& err = std::get<WorkingDirError>(r);
  EXPECT_EQ(err.kind, WorkingDirError::Kind::CloneFailed);
  EXPECT_TRUE(err.text().starts_with("git clone failed: git clone failed (exit code: 128): "))
      << err.text();
  EXPECT_FALSE(is_git_checkout(dir));
}

TEST(GitFixture, PushOverGitWhenReceivePackIsOn) {
  korvel::testing::TempDir tmp;
  auto served = korvel::testing::serve_repo(tmp.path(), "r", {{"a", "1\n"}}, true);
  ASSERT_TRUE(served.ok()) << served.error().full();
  fs::path clone = tmp.path() / "clone";
  ASSERT_TRUE(git_sync(tmp.path(), {"clone", "-q", served->url, clone.string()}).ok());
  auto commit = korvel::testing::commit_files(clone, {{"b", "2\n"}}, "over git");
  ASSERT_TRUE(commit.ok());
  auto pushed = git_sync(clone, {"push", "-q", "origin", "HEAD:refs/heads/main"});
  ASSERT_TRUE(pushed.ok()) << pushed.error().full();
  EXPECT_EQ(*git_sync(served->bare, {"rev-parse", "main"}), *commit);
}

// The daemon's own working directory deleted under it: the branch checks and
// the clone run no command there, so they work on (instead of ending the
// process on an exception from the current-directory query).
TEST(CloneWorkingDir, DeletedDaemonWorkingDirectory) {
  KORVEL_SKIP_ON_WINDOWS(korvel::testing::windows_gap::kRemovedWorkingFolder);
  Served s;
  fs::path desk = s.tmp.path() / "desk";
  ASSERT_TRUE(git_sync(s.tmp.path(), {"clone", "-q", s.repo.bare.string(), desk.string()}).ok());
  ASSERT_TRUE(git_sync(s.repo.seed, {"checkout", "-q", "-b", "feat"}).ok());
  ASSERT_TRUE(git_sync(s.repo.seed, {"push", "-q", "origin", "feat"}).ok());
  struct RestoreCwd {
    fs::path saved = fs::current_path();
    ~RestoreCwd() { fs::current_path(saved); }
  } restore;
  fs::path gone = s.tmp.path() / "gone";
  fs::create_directories(gone);
  fs::current_path(gone);
  fs::remove(gone);

  EXPECT_TRUE(async::test::run(s.rt, check_work_branch("feat")).ok());
  auto checked_out = async::test::run(s.rt, checkout_run_branch(desk, "feat"));
  EXPECT_TRUE(checked_out.ok()) << checked_out.error().full();
  auto r = s.prepare(s.tmp.path() / "clone", s.repo.url);
  ASSERT_TRUE(std::holds_alternative<PreparedWorkingDir>(r)) << std::get<WorkingDirError>(r).text();
  EXPECT_EQ(std::get<PreparedWorkingDir>(r).kind, PreparedWorkingDir::Kind::Cloned);
}

}  // namespace clone_t
}  // namespace clone_test
}  // namespace korvel::workspace
