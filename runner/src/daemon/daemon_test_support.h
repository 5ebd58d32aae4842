// Shared fixtures of the daemon's tests: configurations with runners enrolled in
// the fake cloud, written where a daemon finds them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cloud/credentials.h"
#include "config/config.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "testing/fake_cloud/fake_cloud.h"
#include "testing/support/temp_dir.h"
#include "util/uuid.h"

namespace korvel::daemon::test {

// A daemon's folders inside one temporary directory.
struct DaemonDirs {
  testing::TempDir tmp;
  config::Paths paths{tmp / "config", tmp / "data", tmp / "data" / "runtime"};
};

// A runner block for a runner the fake cloud knows, with its credentials file
// written into the daemon's data folder.
inline config::RunnerConfig enrolled_runner(testing::FakeCloud& cloud, const config::Paths& paths,
                                            const std::string& name) {
  testing::RunnerSpec descr;
  descr.name = name;
  const testing::RunnerCredentials creds = cloud.add_runner(descr);
  config::RunnerConfig r;
  r.name = name;
  r.project_slug = "proj";
  r.runner_id = util::Uuid::parse(creds.runner_id).value();
  r.workspace.working_dir = paths.data_dir.parent_path() / ("work-" + name);
  std::filesystem::create_directories(r.workspace.working_dir);
  // An agent program that does not exist: the version probe finds nothing.
  r.codex.binary = "korvel-test-no-such-agent";
  cloud::RunnerCredentialsFile file;
  file.runner.id = r.runner_id;
  file.runner.name = name;
  file.refresh.token = creds.refresh_token;
  file.refresh.generation = creds.refresh_token_generation;
  const Status written = cloud::write_runner_credentials(
      config::runner_credentials_path(config::runner_data_dir(paths, r.runner_id)), file);
  EXPECT_TRUE(written.ok()) << written.error().full();
  return r;
}

inline config::Config config_for(const std::string& cloud_url,
                                 std::vector<config::RunnerConfig> runners) {
  config::Config c = config::new_config(cloud_url);
  c.daemon.agent_observability_v1 = true;
  c.runner = std::move(runners);
  return c;
}

inline void save(const config::Paths& paths, const config::Config& config) {
  std::filesystem::create_directories(paths.config_dir);
  const Status saved = config::save_config(paths, config);
  ASSERT_TRUE(saved.ok()) << saved.error().full();
}

}  // namespace korvel::daemon::test
