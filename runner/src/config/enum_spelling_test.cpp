/*
 * Checks the texts that stand for the agent kinds and clean modes. Each table row is tried in both
 * directions: the value must give its spelling and its display name, and the spelling must lead
 * back to the value. Texts that are only close to a spelling must give no value.
 */
#include <gtest/gtest.h>

#include "config/agent_kind.h"
#include "config/clean_mode.h"

namespace korvel::config {
namespace enum_spelling_test {

TEST(AgentKind, SpellingsAndDisplayNames) {
  const std::tuple<AgentKind, const char*, const char*> kinds[] = {
      {AgentKind::Codex, "codex", "Codex"},
      {AgentKind::ClaudeCode, "claude_code", "ClaudeCode"},
      {AgentKind::CursorAgent, "cursor_agent", "CursorAgent"},
      {AgentKind::OpenClaw, "open_claw", "OpenClaw"},
      {AgentKind::Grok, "grok", "Grok"},
      {AgentKind::MuseCode, "muse_code", "MuseCode"},
  };
  for (const auto& [kind, spelling, display] : kinds) {
    EXPECT_EQ(agent_kind_spelling(kind), spelling);
    EXPECT_EQ(agent_kind_display_name(kind), display);
    EXPECT_EQ(agent_kind_from_spelling(spelling), kind);
  }
  // The match is exact: "openclaw" lacks the underscore, "Codex" is a display name, and "grok "
  // has a trailing space.
  for (const char* wrong : {"openclaw", "Codex", "claude-code", "", "grok "}) {
    EXPECT_FALSE(agent_kind_from_spelling(wrong)) << wrong;
  }
}

TEST(CleanMode, SpellingsAndDisplayNames) {
  const std::tuple<CleanMode, const char*, const char*> modes[] = {
      {CleanMode::KeepIgnored, "keep-ignored", "KeepIgnored"},
      {CleanMode::Allowlist, "allowlist", "Allowlist"},
      {CleanMode::Full, "full", "Full"},
  };
  for (const auto& [mode, spelling, display] : modes) {
    EXPECT_EQ(clean_mode_spelling(mode), spelling);
    EXPECT_EQ(clean_mode_display_name(mode), display);
    EXPECT_EQ(clean_mode_from_spelling(spelling), mode);
  }
  // Clean modes are spelled with a hyphen, unlike the agent kinds, so "keep_ignored" is refused.
  for (const char* wrong : {"keep_ignored", "Full", "KeepIgnored", ""}) {
    EXPECT_FALSE(clean_mode_from_spelling(wrong)) << wrong;
  }
}

}  // namespace enum_spelling_test
}  // namespace korvel::config
