#include "cli/use_package_handler.h"

#include <gtest/gtest.h>

#include "cli/process_test_util.h"
#include "config/config_file.h"
#include "testing/support/temp_dir.h"

namespace korvel::cli {
namespace {
namespace use_package_handler_t {

using korvel::testing::write_file;

// The real program, so the command line reaches the handler installed for it.
TEST(UsePackageCommand, PrintsTheClosingLineAndRewritesTheRunner) {
  korvel::testing::TempDir dir;
  config::Paths paths{dir / "cfg", dir / "data", dir / "data" / "runtime"};
  auto cfg = config::new_config("https://cloud.test");
  config::RunnerConfig r;
  r.name = "bot";
  r.runner_id = util::Uuid::new_v4();
  r.project_slug = "ENG";
  r.workspace.working_dir = dir / "work";
  cfg.runner.push_back(r);
  ASSERT_TRUE(config::save_config(paths, cfg).ok());
  write_file(dir / "pkg" / "agent", "#!/bin/sh\n");
  write_file(dir / "pkg" / "m.toml",
             "version = 1\nprotocol = \"cursor_agent\"\nexecutable = \"agent\"\n");

  auto out =
      test_util::run_program_binary({KORVEL_BINARY, "--config-dir", paths.config_dir.string(),
                                     "--data-dir", paths.data_dir.string(), "runner", "use-package",
                                     "bot", "--manifest", (dir / "pkg" / "m.toml").string()});
  EXPECT_EQ(out.status, 0) << out.err;
  EXPECT_EQ(out.out,
            "Agent package configured for bot. No package was installed or started. Restart the "
            "owning daemon when idle to apply the change.\n");
  auto saved = config::load_config(paths);
  ASSERT_TRUE(saved.ok());
  EXPECT_EQ(saved->runner[0].agent.kind, config::AgentKind::CursorAgent);
  EXPECT_EQ(saved->runner[0].cursor_agent.binary,
            std::filesystem::canonical(dir / "pkg" / "agent").string());

  auto missing =
      test_util::run_program_binary({KORVEL_BINARY, "--config-dir", paths.config_dir.string(),
                                     "--data-dir", paths.data_dir.string(), "runner", "use-package",
                                     "nobody", "--manifest", (dir / "pkg" / "m.toml").string()});
  EXPECT_EQ(missing.status, 1);
  EXPECT_TRUE(missing.out.empty());
  EXPECT_NE(missing.err.find("no configured runner named nobody"), std::string::npos)
      << missing.err;
}

}  // namespace use_package_handler_t
}  // namespace
}  // namespace korvel::cli
