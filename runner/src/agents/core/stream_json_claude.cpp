#include "agents/core/stream_json_claude.h"

#include "agents/core/stream_json.h"

namespace korvel::agent {

namespace sj = stream_json;

Result<SystemEvent> decode_system_event(const nlohmann::json& obj) {
  SystemEvent e;
  TRY(sj::required_text(obj, "subtype", e.subtype));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  e.extra = sj::other_members(obj, {"subtype", "session_id"});
  return e;
}

namespace {

template <typename Event>
Result<Event> decode_message(const nlohmann::json& obj, std::string_view value_name) {
  Event e;
  nlohmann::json value;
  TRY(sj::required_value(obj, value_name, value));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  if constexpr (std::is_same_v<Event, StreamJsonEvent>) {
    e.event = std::move(value);
  } else {
    e.message = std::move(value);
  }
  return e;
}

Result<ResultEvent> decode_result(const nlohmann::json& obj) {
  ResultEvent e;
  TRY(sj::required_text(obj, "subtype", e.subtype));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  TRY(sj::optional_text(obj, "result", e.result));
  TRY(sj::optional_bool(obj, "is_error", e.is_error));
  TRY(sj::optional_number(obj, "total_cost_usd", e.total_cost_usd));
  e.usage = sj::optional_value(obj, "usage");
  // Read leniently: a result that says more than we know still decodes.
  if (auto reason = obj.find("startup_failure_reason");
      reason != obj.end() && reason->is_string()) {
    e.startup_failure_reason = reason->get<std::string>();
  }
  if (auto errors = obj.find("errors"); errors != obj.end() && errors->is_array()) {
    for (const auto& text : *errors) {
      if (text.is_string()) e.errors.push_back(text.get<std::string>());
    }
  }
  return e;
}

template <typename T>
Result<ClaudeStreamFrame> widen(Result<T> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return ClaudeStreamFrame(std::move(r).value());
}

}  // namespace

Result<ClaudeStreamFrame> decode_claude_frame_value(const nlohmann::json& value) {
  std::optional<std::string_view> type = sj::frame_type(value);
  if (type == "system") return widen(decode_system_event(value));
  if (type == "assistant") return widen(decode_message<AssistantEvent>(value, "message"));
  if (type == "user") return widen(decode_message<UserEvent>(value, "message"));
  if (type == "stream_event") return widen(decode_message<StreamJsonEvent>(value, "event"));
  if (type == "result") return widen(decode_result(value));
  return ClaudeStreamFrame(UnknownFrame{value});
}

Result<ClaudeStreamFrame> decode_claude_frame(std::string_view line) {
  TRY_ASSIGN(nlohmann::json value, sj::parse_line(line));
  return decode_claude_frame_value(value);
}

std::vector<ToolResultOutcome> summarize_tool_result(const nlohmann::json& content) {
  std::vector<ToolResultOutcome> out;
  if (!content.is_array()) return out;
  for (const nlohmann::json& block : content) {
    if (sj::frame_type(block) != "tool_result") continue;
    auto id = block.find("tool_use_id");
    if (id == block.end() || !id->is_string()) continue;
    ToolResultOutcome o{id->get<std::string>(), std::nullopt};
    auto is_error = block.find("is_error");
    if (is_error != block.end() && is_error->is_boolean()) o.success = !is_error->get<bool>();
    out.push_back(std::move(o));
  }
  return out;
}

}  // namespace korvel::agent
