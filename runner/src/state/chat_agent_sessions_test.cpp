#include "state/chat_agent_sessions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/support/temp_dir.h"
#include "util/time.h"

namespace korvel::state {
namespace {

util::Uuid nth(int n) {
  return util::Uuid::parse(fmt::format("00000000-0000-4000-8000-{:012d}", n)).value();
}

nlohmann::json read_records(const std::filesystem::path& dir) {
  return nlohmann::json::parse(testing::read_file(chat_agent_sessions_path(dir)), nullptr, false);
}

void write_records(const std::filesystem::path& dir, const nlohmann::json& records) {
  testing::write_file(chat_agent_sessions_path(dir), records.dump());
}

std::string ago(std::chrono::hours h) {
  return util::format_rfc3339(util::system_clock().now() - h);
}

// Records of chats that were never closed do not pile up: one unused for the
// bound goes at the next change, the least recently used go beyond the count,
// an older daemon's record without a time of use is kept (from now on), and a
// recall marks its record used.
TEST(ChatAgentSessionsTest, RecordsOfChatsNeverClosedAreBounded) {
  testing::TempDir dir;
  const auto stale = kChatAgentSessionUnused + std::chrono::hours(1);
  write_records(dir.path(),
                {{nth(1).to_string(),
                  {{"agent_kind", "codex"}, {"agent_session_id", "old"}, {"used_at", ago(stale)}}},
                 {nth(2).to_string(), {{"agent_kind", "codex"}, {"agent_session_id", "legacy"}}},
                 {nth(3).to_string(),
                  {{"agent_kind", "codex"},
                   {"agent_session_id", "recalled"},
                   {"used_at", ago(kChatAgentSessionUnused - std::chrono::hours(1))}}}});
  // Recalled: marked used now, and the stale one goes with that change.
  EXPECT_EQ(recall_chat_agent_session(dir.path(), nth(3), "codex"), "recalled");
  nlohmann::json kept = read_records(dir.path());
  EXPECT_FALSE(kept.contains(nth(1).to_string())) << kept.dump();
  EXPECT_TRUE(kept.contains(nth(2).to_string())) << kept.dump();
  EXPECT_TRUE(kept[nth(2).to_string()].contains("used_at")) << kept.dump();
  EXPECT_GT(util::parse_rfc3339(kept[nth(3).to_string()].value("used_at", "")).value(),
            util::system_clock().now() - std::chrono::hours(1));

  // Beyond the count, the least recently used go first.
  nlohmann::json many = nlohmann::json::object();
  for (std::size_t i = 0; i < kChatAgentSessionsKept; ++i) {
    many[nth(100 + static_cast<int>(i)).to_string()] = {
        {"agent_kind", "codex"},
        {"agent_session_id", "t"},
        {"used_at", ago(std::chrono::hours(kChatAgentSessionsKept - i))}};
  }
  write_records(dir.path(), many);
  ASSERT_TRUE(remember_chat_agent_session(dir.path(), nth(1), "codex", "new").ok());
  kept = read_records(dir.path());
  EXPECT_EQ(kept.size(), kChatAgentSessionsKept);
  EXPECT_FALSE(kept.contains(nth(100).to_string())) << "the least recently used stayed";
  EXPECT_TRUE(kept.contains(nth(101).to_string()));
  EXPECT_EQ(recall_chat_agent_session(dir.path(), nth(1), "codex"), "new");
}

}  // namespace
}  // namespace korvel::state
