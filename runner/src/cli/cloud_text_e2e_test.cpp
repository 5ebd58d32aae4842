// Runner names and project slugs come from the cloud (a create_runner command,
// a cloud-chosen name): the commands that print them never pass their escape
// sequences to the terminal. The real binary, against the fake cloud program.
#include <gtest/gtest.h>

#include "cli/e2e_test_util.h"
#include "config/config_file.h"

namespace korvel::cli::e2e {
namespace cloud_text_e2e_t {

// Retitles the terminal, then turns the line red.
const std::string kHostile = "bot\x1b]0;owned\x07\x1b[31m";

class CloudTextE2E : public CloudE2E {
 protected:
  void SetUp() override {
    CloudE2E::SetUp();
    sign_in();
    config::Config c = saved();
    config::RunnerConfig r;
    r.name = kHostile;
    r.runner_id = util::Uuid::new_v4();
    r.project_slug = "ENG\x1b[2J";
    r.workspace.working_dir = dir / "work";
    c.runner.push_back(r);
    // With two runners, doctor names each.
    r.name = "plain";
    r.runner_id = util::Uuid::new_v4();
    r.project_slug = "ENG";
    r.workspace.working_dir = dir / "work2";
    c.runner.push_back(r);
    ASSERT_TRUE(config::save_config(paths, c).ok());
  }
};

TEST_F(CloudTextE2E, NoCommandPrintsACloudNameRaw) {
  const std::vector<std::vector<std::string>> commands = {
      {"runner", "list"}, {"auth", "status"}, {"doctor"}, {"remove"},
      {"runner", "remove", kHostile, "--local-only", "--yes"}};
  for (const auto& args : commands) {
    auto run = korvel(args);
    const std::string what = args[0] + (args.size() > 1 ? " " + args[1] : "");
    for (const std::string* stream : {&run.out, &run.err}) {
      EXPECT_EQ(stream->find_first_of("\x1b\x07"), std::string::npos) << what << ": " << *stream;
    }
    // The name is shown, escaped.
    EXPECT_NE((run.out + run.err).find("bot\\u{1b}]0;owned\\u{7}"), std::string::npos)
        << what << ": " << run.out << run.err;
  }
  ASSERT_EQ(saved().runner.size(), 1u);  // the last command removed it
  EXPECT_EQ(saved().runner[0].name, "plain");
}

}  // namespace cloud_text_e2e_t
}  // namespace korvel::cli::e2e
