#include "state/chat_agent_sessions.h"

#include <nlohmann/json.hpp>

#include "state/chat_session.h"
#include "state/record_file.h"
#include "util/log.h"

namespace korvel::state {

namespace {

RecordFile agent_sessions(const std::filesystem::path& runner_dir) {
  return RecordFile(chat_agent_sessions_path(runner_dir));
}

}  // namespace

std::filesystem::path chat_agent_sessions_path(const std::filesystem::path& runner_dir) {
  return runner_dir / "chat_agent_sessions.json";
}

Status remember_chat_agent_session(const std::filesystem::path& runner_dir,
                                   const util::Uuid& chat_session, std::string_view agent_kind,
                                   const std::string& agent_session_id) {
  nlohmann::json record = {{"agent_kind", agent_kind}, {"agent_session_id", agent_session_id}};
  return agent_sessions(runner_dir).put(chat_session.to_string(), std::move(record));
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
  return id->get<std::string>();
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
