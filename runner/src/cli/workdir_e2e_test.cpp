// `korvel workdir add | list | remove` run as a program on real git clones.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "cli/e2e_test_util.h"
#include "testing/support/git_fixture.h"

namespace korvel::cli::e2e {
namespace workdir_e2e_t {

class WorkdirE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    sign_in();
  }
  std::filesystem::path clone(const std::string& name) {
    std::filesystem::path p = dir / name;
    Status made = korvel::testing::init_repo(p);
    EXPECT_TRUE(made.ok()) << made.error().full();
    return p;
  }
  std::string config_text() {
    std::ifstream in(config::config_toml_path(paths));
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
};

TEST_F(WorkdirE2E, AddListAndRemove) {
  std::filesystem::path repo = clone("repo");
  auto listed_empty = korvel({"workdir", "list"});
  EXPECT_EQ(listed_empty.out, "No work dirs configured. Add one with `korvel workdir add`.\n");

  auto added = korvel({"workdir", "add", "--name", "main", "--path", repo.string()});
  ASSERT_EQ(added.status, 0) << added.err;
  EXPECT_EQ(added.out,
            "Added work dir \"main\" (pool_size 2). Reference it with `korvel runner add "
            "--workdir main`.\n");
  ASSERT_EQ(saved().workdir.size(), 1u);
  EXPECT_EQ(saved().workdir[0].path, repo);
  EXPECT_EQ(saved().workdir[0].clean_mode, config::CleanMode::KeepIgnored);

  // A clone whose .git is a file (a linked worktree) counts; 17 warns and adds.
  std::filesystem::path other = clone("other");
  std::filesystem::path linked = dir / "linked";
  std::filesystem::create_directories(linked);
  std::ofstream(linked / ".git") << "gitdir: " << (other / ".git").string() << "\n";
  // One on the git folder of "main"'s clone is refused, naming both.
  std::filesystem::path second = dir / "project-2";
  std::filesystem::create_directories(second);
  std::ofstream(second / ".git") << "gitdir: " << (repo / ".git").string() << "\n";
  auto shared = korvel({"workdir", "add", "--name", "second", "--path", second.string()});
  EXPECT_EQ(shared.status, 1);
  EXPECT_NE(shared.err.find("work dir main (" + repo.string() + ") and work dir second (" +
                            second.string() + ") share one git folder"),
            std::string::npos)
      << shared.err;
  auto big = korvel({"workdir", "add", "--name", "big", "--path", linked.string(), "--pool-size",
                     "17", "--clean-mode", "full"});
  ASSERT_EQ(big.status, 0) << big.err;
  EXPECT_NE(big.err.find("warning: pool_size 17 is unusually large (> 16); each desk is a full "
                         "checkout on disk.\n"),
            std::string::npos)
      << big.err;

  auto c = saved();
  config::RunnerConfig user;
  user.name = "r1";
  user.runner_id = util::Uuid::new_v4();
  user.workdir = "main";
  user.project_slug = "ENG";
  c.runner.push_back(user);
  ASSERT_TRUE(config::save_config(paths, c).ok());

  auto listed = korvel({"workdir", "list"});
  EXPECT_EQ(listed.out, "main  path=" + repo.string() +
                            "  pool_size=2  clean_mode=KeepIgnored  runners=[r1]\nbig  path=" +
                            linked.string() + "  pool_size=17  clean_mode=Full  runners=[]\n");

  auto refused = korvel({"workdir", "remove", "main"});
  EXPECT_EQ(refused.status, 1);
  EXPECT_EQ(error_lines(refused.err),
            "Error: work dir \"main\" is still referenced by runner(s): r1. Remove or repoint them "
            "first.\n");
  auto removed = korvel({"workdir", "remove", "big"});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed work dir \"big\".\n");
  auto again = korvel({"workdir", "remove", "big"});
  EXPECT_EQ(error_lines(again.err), "Error: no work dir named \"big\"\n");
}

TEST_F(WorkdirE2E, RefusalsWriteNothing) {
  std::filesystem::path repo = clone("repo");
  ASSERT_EQ(korvel({"workdir", "add", "--name", "main", "--path", repo.string()}).status, 0);
  std::string before = config_text();
  std::filesystem::path plain = dir / "plain";
  std::filesystem::create_directories(plain);
  // A runner whose data folder holds a clone.
  config::Config with_runner = *config::load_config(paths);
  config::RunnerConfig r;
  r.name = "r";
  r.runner_id = util::Uuid::new_v4();
  r.workspace.working_dir = dir / "r-work";
  r.project_slug = "ENG";
  with_runner.runner.push_back(r);
  ASSERT_TRUE(config::save_config(paths, with_runner).ok());
  const std::filesystem::path in_runner_data =
      config::runner_data_dir(paths, r.runner_id) / "clone";
  ASSERT_TRUE(korvel::testing::init_repo(in_runner_data).ok());
  before = config_text();
  struct Case {
    std::vector<std::string> args;
    std::string error;
  };
  const Case cases[] = {
      {{"--name", "x", "--path", plain.string()},
       "Error: path \"" + plain.string() +
           "\" is not a git repo. Clone the repository there first, then `korvel workdir add` "
           "it.\n"},
      {{"--name", "x", "--path", repo.string(), "--pool-size", "0"},
       "Error: pool_size must be at least 1\n"},
      {{"--name", "main", "--path", clone("other").string()},
       "Error: a work dir named \"main\" already exists\n"},
      // The same clone under another name collides with the first entry.
      {{"--name", "twin", "--path", repo.string()}, "Error: invalid config after add: "},
      // In a runner's data folder, which removing the runner deletes.
      {{"--name", "kept", "--path", in_runner_data.string()},
       "Error: working directory \"" + in_runner_data.string() +
           "\" lies inside the data folder of runner r ("},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args{"workdir", "add"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    auto run = korvel(args);
    EXPECT_EQ(run.status, 1) << c.error;
    EXPECT_EQ(error_lines(run.err).rfind(c.error, 0), 0u) << error_lines(run.err);
    EXPECT_EQ(config_text(), before) << c.error;
  }
}

TEST_F(WorkdirE2E, RelativePathIsStoredAbsolute) {
  clone("rel");
  std::vector<std::string> argv{KORVEL_BINARY,
                                "--config-dir",
                                paths.config_dir.string(),
                                "--data-dir",
                                paths.data_dir.string(),
                                "workdir",
                                "add",
                                "--name",
                                "rel",
                                "--path",
                                "rel"};
  std::string cmd = "cd '" + dir.path().string() + "' && ";
  for (const auto& a : argv) cmd += "'" + a + "' ";
  cmd += ">/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  ASSERT_EQ(saved().workdir.size(), 1u);
  EXPECT_EQ(saved().workdir[0].path, dir.path() / "rel");
}

// Names from a hand-edited config.toml are shown with their control
// characters escaped, each entry on its one line.
TEST_F(WorkdirE2E, AListShowsControlCharactersEscaped) {
  auto c = saved();
  config::WorkdirConfig w;
  w.name = "a\x1b]0;owned\x07" "b";
  w.path = "/repos/x\ny";
  c.workdir.push_back(w);
  config::RunnerConfig user;
  user.name = "r\x1b[2J";
  user.runner_id = util::Uuid::new_v4();
  user.workdir = w.name;
  user.project_slug = "ENG";
  c.runner.push_back(user);
  ASSERT_TRUE(config::save_config(paths, c).ok());
  auto listed = korvel({"workdir", "list"});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "a\\u{1b}]0;owned\\u{7}b  path=/repos/x\\u{a}y  pool_size=2  clean_mode=KeepIgnored  "
            "runners=[r\\u{1b}[2J]\n");
}

// The program itself (the product's code as built, sanitizers and all) reads
// a config.toml whose value is followed by a non-ASCII letter: the parse error
// with its position, and nothing written.
TEST_F(WorkdirE2E, NonAsciiAfterAValueIsAParseErrorWithItsPosition) {
  const std::string before = config_text();
  const auto cut = before.find("[daemon]\n");
  ASSERT_NE(cut, std::string::npos) << before;
  std::string broken = before;
  broken.insert(cut + 9, "log_retention_days = 3\u00e9\n");
  korvel::testing::write_file(config::config_toml_path(paths), broken);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"workdir", "list"},
        std::vector<std::string>{"workdir", "add", "--name", "w", "--path", clone("w").string()}}) {
    auto run = korvel(args);
    EXPECT_EQ(run.status, 1) << args[1];
    EXPECT_NE(run.err.find("parsing " + config::config_toml_path(paths).string()),
              std::string::npos)
        << run.err;
    EXPECT_NE(run.err.find("unexpected non-ASCII character outside a string or comment at line "),
              std::string::npos)
        << run.err;
    EXPECT_EQ(config_text(), broken);
  }
}

}  // namespace workdir_e2e_t
}  // namespace korvel::cli::e2e
