#include "state/chat_agent_sessions.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>
#include <utility>
#include <vector>

#include "state/chat_session.h"
#include "state/record_file.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::state {

namespace {

RecordFile agent_sessions(const std::filesystem::path& runner_dir) {
  return RecordFile(chat_agent_sessions_path(runner_dir));
}

// Drops what was not used for kChatAgentSessionUnused, then the least
// recently used beyond kChatAgentSessionsKept. A record without its time of
// use (an older daemon's) counts as used now.
void prune_unused(RecordFile::Records& records) {
  const util::Timestamp now = util::system_clock().now();
  std::vector<std::pair<util::Timestamp, std::string>> by_use;
  for (auto it = records.begin(); it != records.end();) {
    nlohmann::json& record = it->second;
    std::optional<util::Timestamp> used;
    if (record.is_object() && record.contains("used_at") && record["used_at"].is_string()) {
      auto parsed = util::parse_rfc3339(record["used_at"].get<std::string>());
      if (parsed.ok()) used = *parsed;
    }
    if (!used) {
      used = now;
      if (record.is_object()) record["used_at"] = util::format_rfc3339(now);
    }
    if (now - *used > kChatAgentSessionUnused) {
      it = records.erase(it);
      continue;
    }
    by_use.emplace_back(*used, it->first);
    ++it;
  }
  if (by_use.size() <= kChatAgentSessionsKept) return;
  std::sort(by_use.begin(), by_use.end());
  for (std::size_t i = 0; i + kChatAgentSessionsKept < by_use.size(); ++i) {
    records.erase(by_use[i].second);
  }
}

nlohmann::json agent_record(std::string_view agent_kind, const std::string& agent_session_id) {
  return {{"agent_kind", agent_kind},
          {"agent_session_id", agent_session_id},
          {"used_at", util::format_rfc3339(util::system_clock().now())}};
}

}  // namespace

std::filesystem::path chat_agent_sessions_path(const std::filesystem::path& runner_dir) {
  return runner_dir / "chat_agent_sessions.json";
}

Status remember_chat_agent_session(const std::filesystem::path& runner_dir,
                                   const util::Uuid& chat_session, std::string_view agent_kind,
                                   const std::string& agent_session_id) {
  return agent_sessions(runner_dir)
      .put(chat_session.to_string(), agent_record(agent_kind, agent_session_id), prune_unused);
}

std::optional<std::string> recall_chat_agent_session(const std::filesystem::path& runner_dir,
                                                     const util::Uuid& chat_session,
                                                     std::string_view agent_kind) {
  auto records = agent_sessions(runner_dir).load();
  if (!records.ok()) {
    util::log::warn(kChatLogTarget, "cannot read the chat sessions' agent conversations",
                    {{"error", records.error().full()}});
    return std::nullopt;
  }
  auto it = records->find(chat_session.to_string());
  if (it == records->end() || !it->second.is_object()) return std::nullopt;
  const nlohmann::json& record = it->second;
  auto kind = record.find("agent_kind");
  auto id = record.find("agent_session_id");
  if (kind == record.end() || !kind->is_string() || *kind != agent_kind) return std::nullopt;
  if (id == record.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  std::string found = id->get<std::string>();
  // Used now: kept as long as its chat goes on, however long ago it began.
  Status marked = agent_sessions(runner_dir)
                      .put(chat_session.to_string(), agent_record(agent_kind, found), prune_unused);
  if (!marked.ok()) {
    util::log::warn(kChatLogTarget, "cannot mark a chat's agent conversation used",
                    {{"error", marked.error().full()}});
  }
  return found;
}

void forget_chat_agent_session(const std::filesystem::path& runner_dir,
                               const util::Uuid& chat_session) {
  Status removed = agent_sessions(runner_dir).remove(chat_session.to_string());
  if (!removed.ok()) {
    util::log::warn(
        kChatLogTarget, "could not forget a closed chat's agent conversation",
        {{"chat_session_id", chat_session.to_string()}, {"error", removed.error().full()}});
  }
}

}  // namespace korvel::state
