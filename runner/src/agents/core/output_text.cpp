#include "agents/core/output_text.h"

#include "agents/core/acp_turn.h"
#include "agents/core/event_helpers.h"

namespace korvel::agent {

bool is_text_delta_event(std::string_view method, const nlohmann::json& payload) {
  if (method == "stream_event/content_block_delta") {
    const auto* delta = json_member(payload, "delta");
    if (delta == nullptr || !delta->is_object()) return false;
    const auto* type = json_string_member(*delta, "type");
    return type != nullptr && *type == "text_delta" &&
           json_string_member(*delta, "text") != nullptr;
  }
  if (method == "item/agentMessage/delta") return chat_delta_text(payload).has_value();
  if (method == "session/update/agent_message_chunk") {
    return acp_message_chunk_text(payload).has_value();
  }
  return false;
}

std::optional<std::string_view> chat_delta_text(const nlohmann::json& payload) {
  if (auto chunk = acp_message_chunk_text(payload)) return chunk;
  if (const auto* delta = json_member(payload, "delta")) {
    if (delta->is_string()) return std::string_view(delta->get_ref<const std::string&>());
    if (const auto* text = json_string_member(*delta, "text")) return std::string_view(*text);
  }
  if (const auto* text = json_string_member(payload, "text")) return std::string_view(*text);
  return std::nullopt;
}

std::optional<std::string> final_message_text(const nlohmann::json& payload) {
  if (payload.is_string()) return payload.get<std::string>();
  if (!payload.is_object()) return std::nullopt;
  for (const char* name : {"result", "message", "text", "output", "summary", "content"}) {
    if (const auto* s = json_string_member(payload, name); s != nullptr && !s->empty()) return *s;
  }
  return std::nullopt;
}

nlohmann::json stamp_timing_payload(std::string_view stage, nlohmann::json value,
                                    util::Timestamp now) {
  if (!value.is_object()) value = nlohmann::json::object();
  value["stage"] = std::string(stage);
  value["runner_recorded_at"] = util::format_rfc3339(now);
  return value;
}

ProcessView process_handles_view(const ProcessHandles& handles) {
  return ProcessView{handles.pid, handles.exit};
}

bool process_exited(const ProcessHandles& handles) {
  ExitReceiver rx = handles.exit;
  return rx.borrow().has_value();
}

}  // namespace korvel::agent
