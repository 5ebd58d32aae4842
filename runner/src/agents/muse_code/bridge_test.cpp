#include "agents/muse_code/bridge.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <regex>

#include "testing/support/temp_dir.h"

namespace korvel::muse_code {
namespace {
namespace bridge_t {

using Args = std::vector<std::string>;

TEST(MuseExecCommand, ArgumentsFollowTheBridge) {
  struct Case {
    const char* name;
    std::optional<std::string> model, session;
    Args want;
  };
  const Case cases[] = {
      {"bare",
       std::nullopt,
       std::nullopt,
       {"exec", "--json", "--prompt-file", "/tmp/p.md", "--yolo"}},
      {"model and session",
       "m-1",
       "s-1",
       {"exec", "--json", "--prompt-file", "/tmp/p.md", "--yolo", "--model", "m-1", "--session-id",
        "s-1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MuseCodeBridge bridge = new_muse_code_bridge({}, c.model, c.session);
    agent::AgentLaunch launch = build_muse_exec_command(bridge, "/tmp/p.md", "/work/w");
    EXPECT_EQ(launch.program, "muse");
    EXPECT_EQ(launch.args, c.want);
    EXPECT_EQ(launch.workspace, "/work/w");
    EXPECT_EQ(launch.env, agent::AgentLaunchEnv{});
    EXPECT_FALSE(launch.pipe_stdin);
  }
  MuseCodeBridge empty_session = new_muse_code_bridge({}, "", std::nullopt);
  empty_session.session_id = "";  // as an init frame with an empty id leaves it
  EXPECT_EQ(build_muse_exec_command(empty_session, "/f", "/w").args,
            (Args{"exec", "--json", "--prompt-file", "/f", "--yolo"}));
}

TEST(MusePromptFile, IsPrivateExclusiveAndRemovedWithItsOwner) {
  testing::TempDir dir;
  std::filesystem::path path;
  {
    auto file = write_muse_prompt_file("line one\n\xc3\xa9", dir.path());
    ASSERT_TRUE(file.ok()) << file.error().full();
    path = file->path();
    EXPECT_EQ(path.parent_path(), dir.path());
    EXPECT_TRUE(std::regex_match(
        path.filename().string(),
        std::regex(
            "korvel-muse-prompt-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}"
            "\\.md")));
    EXPECT_EQ(path.filename().string().size(), 58u);
    EXPECT_EQ(testing::read_file(path), "line one\n\xc3\xa9");
#ifndef _WIN32
    // Only Linux has the bits (a Windows file's access is its security
    // descriptor: windows_gap::kFileModes).
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
    PromptFile moved = std::move(*file);
    EXPECT_TRUE(std::filesystem::exists(path));
  }
  EXPECT_FALSE(std::filesystem::exists(path));

  auto empty = write_muse_prompt_file("", dir.path());
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(std::filesystem::file_size(empty->path()), 0u);

  auto missing = write_muse_prompt_file("x", dir.path() / "gone");
  ASSERT_FALSE(missing.ok());
  EXPECT_TRUE(missing.error().message().starts_with("writing muse prompt file to " +
                                                    (dir.path() / "gone" / "").string()));
  EXPECT_EQ(missing.error().causes().size(), 1u);
}

TEST(MuseCodeBridgeCreation, EmptyTextsCountAsNone) {
  config::MuseCodeSection section;
  section.model_default = "";
  MuseCodeBridge bridge = new_muse_code_bridge(section, std::nullopt, "");
  EXPECT_EQ(bridge.binary, "muse");
  EXPECT_FALSE(bridge.model);
  EXPECT_FALSE(bridge.session_id);
  EXPECT_TRUE(bridge.bypass_approvals);
  MuseCodeBridge given = new_muse_code_bridge(section, "m", "s");
  EXPECT_EQ(given.model, "m");
  EXPECT_EQ(current_session_id(given), "s");
}

TEST(MuseCodeMapping, UsesTheProgramNameInTheFailureText) {
  MuseCodeTurn turn;
  auto frame = agent::decode_turn_frame(R"({"type":"result","subtype":"success","is_error":true})");
  ASSERT_TRUE(frame.ok());
  agent::AgentEventBatch want = {
      agent::Failed{"muse exec result subtype: success", cloud::FailureReason::AgentCrash}};
  EXPECT_EQ(map_muse_code_event(turn, std::move(*frame)), want);
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::muse_code
