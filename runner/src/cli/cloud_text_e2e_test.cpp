// Runner names and project slugs come from the cloud (a create_runner command,
// a cloud-chosen name): the commands that print them never pass their escape
// sequences to the terminal. The real binary, against the fake cloud program.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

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

// An error body of the cloud is cut to an excerpt and escaped on its way to
// standard error, and reaches the WARN lines there escaped as well.
TEST_F(CloudTextE2E, ACloudErrorBodyReachesStandardErrorCutAndEscaped) {
  const std::string body =
      "HTTP 500 \x1b]0;OWNED\x07\x1b[2J\xC2\x9B"
      "31m" +
      std::string(20000, 'z');
  auto expect_clean = [](const std::string& what, const std::string& text) {
    EXPECT_EQ(text.find_first_of("\x1b\x07\x7f"), std::string::npos) << what << ": " << text;
    EXPECT_EQ(text.find("\xC2\x9B"), std::string::npos) << what << ": " << text;
    // The excerpt, not the whole body.
    EXPECT_EQ(text.find(std::string(300, 'z')), std::string::npos) << what;
  };
  const nlohmann::json fault = {{"status", 500}, {"body", body}, {"content_type", "text/plain"}};
  cloud.control("POST", "/__fake/faults", {{"endpoint", "runner_delete"}, {"fault", fault}});
  auto removed = korvel({"runner", "remove", "plain", "--yes"});
  EXPECT_EQ(removed.status, 1);
  expect_clean("runner remove", removed.out + removed.err);
  EXPECT_NE(removed.err.find("cloud delete-runner failed: delete-runner failed: HTTP 500 Internal "
                             "Server Error: HTTP 500 \\u{1b}]0;OWNED\\u{7}\\u{1b}[2J\\u{9b}31mzz"),
            std::string::npos)
      << removed.err;
  EXPECT_NE(removed.err.find("z…\n"), std::string::npos) << removed.err;
  EXPECT_EQ(saved().runner.size(), 2u);

  cloud.control("POST", "/__fake/faults",
                {{"endpoint", "runner_delete"}, {"fault", fault}, {"times", 2}});
  cloud.control("POST", "/__fake/faults", {{"endpoint", "auth_revoke"}, {"fault", fault}});
  // The log says it again only when asked for detail, escaped as well.
  auto all = korvel({"remove", "--all"}, nullptr, {"KORVEL_LOG=korvel::cli::remove=debug"});
  EXPECT_EQ(all.status, 0) << all.err;
  expect_clean("remove --all", all.out + all.err);
  EXPECT_NE(all.err.find(" DEBUG korvel::cli::remove: cloud runner delete failed: delete-runner "
                         "failed: HTTP 500 Internal Server Error: HTTP 500 \\u{1b}]0;OWNED"),
            std::string::npos)
      << all.err;
}

}  // namespace cloud_text_e2e_t
}  // namespace korvel::cli::e2e
