// End-to-end fixture: a fake cloud program, a fresh pair of configuration and
// data folders, and the korvel binary run against them.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cli/process_test_util.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "platform/daemon_process.h"
#include "testing/fake_cloud/fake_cloud_process.h"
#include "testing/support/temp_dir.h"
#include "util/uuid.h"

namespace korvel::cli::e2e {

// The error report a failed command ends standard error with ("Error: …"
// and its causes), without the log lines before it.
inline std::string error_lines(const std::string& err) {
  std::size_t at = err.rfind("Error: ", 0) == 0 ? 0 : err.find("\nError: ");
  if (at == std::string::npos) return "";
  return err.substr(at == 0 ? 0 : at + 1);
}

// The report of an error whose chain is `chain`, outermost first.
inline std::string report_of(std::vector<std::string> chain) {
  Error e(chain.back());
  for (std::size_t i = chain.size() - 1; i-- > 0;) e = std::move(e).context(chain[i]);
  return e.report();
}

class CloudE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(cloud.url().empty()) << "the fake cloud program did not start";
    paths = config::Paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  }

  // korvel with the fixture's folders; `stdin_text` answers its questions.
  test_util::Captured korvel(std::vector<std::string> args, const std::string* stdin_text = nullptr,
                             std::vector<std::string> env = {}) {
    std::vector<std::string> argv{KORVEL_BINARY, "--config-dir", paths.config_dir.string(),
                                  "--data-dir", paths.data_dir.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // No real browser, no real service manager, no agent programs of the host.
    env.push_back("PATH=" + (dir / "bin").string() + ":/usr/bin:/bin");
    env.push_back("KORVEL_SERVICE_BACKEND=direct");
    return test_util::run_program_binary(argv, env, stdin_text);
  }

  // A host already signed in: config.toml for the fake cloud with a CLI token.
  std::string sign_in(const std::string& workspace = "acme") {
    std::string key = cloud.control("POST", "/__fake/api-keys")["key"];
    auto c = config::new_config(cloud.url());
    c.cli.emplace();
    c.cli->token = key;
    c.cli->workspace_slug = workspace;
    EXPECT_TRUE(config::save_config(paths, c).ok());
    return key;
  }

  // A daemon the direct service backend started for this test ends with it.
  void TearDown() override {
    // A failed test shows what the daemons said: their log is the only
    // account of a daemon that came up but never did its work.
    // Its last part: the end is where a daemon says why it stopped, and a
    // log of a long test must not flood the test's own.
    std::filesystem::path log = paths.data_dir / "logs" / "daemon.log";
    std::error_code exists_ec;
    if (HasFailure() && std::filesystem::exists(log, exists_ec)) {
      constexpr std::size_t kTail = 16 * 1024;
      const std::string text = korvel::testing::read_file(log);
      const std::size_t from = text.size() > kTail ? text.size() - kTail : 0;
      std::fprintf(stderr, "--- %s (%s) ---\n%s--- end of the daemon log ---\n", log.c_str(),
                   from > 0 ? "its last 16 KiB" : "whole", text.c_str() + from);
    }
    // Only the daemon the record names, while it is that very process: a
    // number left behind may belong to another test's process by now.
    std::filesystem::path pid_file = paths.runtime_dir / "daemon.pid";
    std::error_code ec;
    if (!std::filesystem::exists(pid_file, ec)) return;
    std::istringstream record(korvel::testing::read_file(pid_file));
    platform::ProcessIdentity daemon;
    if (record >> daemon.pid >> daemon.start_ticks >> daemon.boot_id)
      (void)platform::stop_identified_group(daemon, platform::StopRequest::Kill);
  }

  config::Config saved() {
    auto c = config::load_config(paths);
    EXPECT_TRUE(c.ok()) << c.error().full();
    return c.ok() ? *c : config::Config{};
  }

  // Has the cloud assign `prompt` to `runner` on the run branch "korvel/road";
  // returns the run's id.
  std::string assign_run(const std::string& runner, const std::string& prompt) {
    std::string run_id = util::Uuid::new_v4().to_string();
    cloud.control("POST", "/__fake/runners/" + runner + "/messages",
                  {{"body",
                    {{"type", "assign"},
                     {"run_id", run_id},
                     {"prompt", prompt},
                     {"git_work_branch", "korvel/road"}}}});
    return run_id;
  }

  // The actions the runner posted for `run_id`, in order.
  std::vector<std::string> posted_actions(const std::string& run_id) {
    std::vector<std::string> out;
    for (const auto& p : cloud.control("GET", "/__fake/posts")) {
      if (p.value("run_id", "") == run_id) out.push_back(p.value("action", ""));
    }
    return out;
  }

  korvel::testing::TempDir dir;
  korvel::testing::FakeCloudProcess cloud{KORVEL_FAKE_CLOUD_PROGRAM};
  config::Paths paths;
};

}  // namespace korvel::cli::e2e
