/*
 * Checks the parts of the bridge that need no running process: the launch built from a bridge, the
 * defaults a new bridge takes, and the mapping of a failed result frame.
 */
#include "agents/cursor_agent/bridge.h"

#include <gtest/gtest.h>

namespace korvel::cursor_agent {
namespace {
namespace bridge_t {

using Args = std::vector<std::string>;

// Compares whole argument lists, so the order counts too: --model comes before --resume, and the
// prompt is last, after "--".
TEST(CursorAgentCommand, ArgumentsFollowTheBridge) {
  struct Case {
    const char* name;
    std::optional<std::string> model, session;
    std::string prompt;
    Args want;
  };
  // "-rf" must arrive as a prompt and not as options, and an empty prompt still takes its place as
  // an empty last argument.
  const Case cases[] = {
      {"bare",
       std::nullopt,
       std::nullopt,
       "fix it",
       {"--print", "--output-format", "stream-json", "--force", "--", "fix it"}},
      {"model and resume",
       "gpt-5",
       "s-1",
       "go",
       {"--print", "--output-format", "stream-json", "--force", "--model", "gpt-5", "--resume",
        "s-1", "--", "go"}},
      {"dash prompt",
       std::nullopt,
       std::nullopt,
       "-rf",
       {"--print", "--output-format", "stream-json", "--force", "--", "-rf"}},
      {"empty prompt",
       std::nullopt,
       std::nullopt,
       "",
       {"--print", "--output-format", "stream-json", "--force", "--", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The section is default-made, so the program name expected below is the one such a section
    // gives.
    CursorAgentBridge bridge = new_cursor_agent_bridge({}, c.model, c.session);
    agent::AgentLaunch launch = build_cursor_agent_command(bridge, c.prompt, "/work/w");
    EXPECT_EQ(launch.program, "cursor-agent");
    EXPECT_EQ(launch.args, c.want);
    EXPECT_EQ(launch.workspace, "/work/w");
    EXPECT_EQ(launch.env, agent::AgentLaunchEnv{});
    EXPECT_FALSE(launch.pipe_stdin);
  }
}

TEST(CursorAgentBridgeCreation, EmptyTextsCountAsNone) {
  config::CursorAgentSection section;
  section.binary = "/opt/cursor-agent";
  section.model_default = "default-model";
  struct Case {
    std::optional<std::string> model, session;
    std::optional<std::string> want_model, want_session;
  };
  // In the last row an empty model is still a given one: it does not fall back to "default-model"
  // but ends as no model. Only a missing model takes the default.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "default-model", std::nullopt},
      {"given", "s", "given", "s"},
      {"", "", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    CursorAgentBridge bridge = new_cursor_agent_bridge(section, c.model, c.session);
    EXPECT_EQ(bridge.binary, "/opt/cursor-agent");
    EXPECT_EQ(bridge.model, c.want_model);
    EXPECT_EQ(bridge.session_id, c.want_session);
    EXPECT_EQ(current_session_id(bridge), c.want_session);
    EXPECT_TRUE(bridge.bypass_approvals);
    EXPECT_FALSE(bridge.process);
    EXPECT_TRUE(bridge.stderr_tail);
  }
  // An empty default counts as none too, so the bridge has no model and --model would be left out.
  config::CursorAgentSection empty_default;
  empty_default.model_default = "";
  EXPECT_FALSE(new_cursor_agent_bridge(empty_default, std::nullopt, std::nullopt).model);
}

// `is_error` outweighs the subtype: a result frame that says "success" still maps to a failure,
// whose text quotes that subtype after the program name.
TEST(CursorAgentMapping, UsesTheProgramNameInTheFailureText) {
  CursorAgentTurn turn;
  auto frame = agent::decode_turn_frame(R"({"type":"result","subtype":"success","is_error":true})");
  ASSERT_TRUE(frame.ok());
  agent::AgentEventBatch want = {
      agent::Failed{"cursor-agent result subtype: success", cloud::FailureReason::AgentCrash}};
  EXPECT_EQ(map_cursor_agent_event(turn, std::move(*frame)), want);
}

}  // namespace bridge_t
}  // namespace
}  // namespace korvel::cursor_agent
