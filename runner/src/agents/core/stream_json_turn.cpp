#include "agents/core/stream_json_turn.h"

#include <fmt/format.h>

namespace korvel::agent {

namespace sj = stream_json;

namespace {

template <typename T>
Result<TurnStreamFrame> to_turn_frame(Result<T> r) {
  if (!r.ok()) return Err(std::move(r).error());
  return TurnStreamFrame(std::move(r).value());
}

Result<ToolCallEvent> decode_tool_call(const nlohmann::json& obj) {
  ToolCallEvent e;
  TRY(sj::required_text(obj, "subtype", e.subtype));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  e.extra = sj::other_members(obj, {"subtype", "session_id"});
  return e;
}

template <typename Event>
Result<Event> decode_turn_message(const nlohmann::json& obj) {
  Event e;
  TRY(sj::required_value(obj, "message", e.message));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  return e;
}

Result<TurnResultEvent> decode_turn_result(const nlohmann::json& obj) {
  TurnResultEvent e;
  TRY(sj::required_text(obj, "subtype", e.subtype));
  TRY(sj::optional_text(obj, "session_id", e.session_id));
  TRY(sj::optional_text(obj, "result", e.result));
  TRY(sj::optional_bool(obj, "is_error", e.is_error));
  TRY(sj::optional_u64(obj, "duration_ms", e.duration_ms));
  e.extra = sj::other_members(obj, {"subtype", "session_id", "result", "is_error", "duration_ms"});
  return e;
}

}  // namespace

Result<TurnStreamFrame> decode_turn_frame_value(const nlohmann::json& value) {
  std::optional<std::string_view> type = sj::frame_type(value);
  if (type == "system") return to_turn_frame(decode_system_event(value));
  if (type == "assistant") return to_turn_frame(decode_turn_message<TurnAssistantEvent>(value));
  if (type == "user") return to_turn_frame(decode_turn_message<TurnUserEvent>(value));
  if (type == "tool_call") return to_turn_frame(decode_tool_call(value));
  if (type == "result") return to_turn_frame(decode_turn_result(value));
  return TurnStreamFrame(UnknownFrame{value});
}

Result<TurnStreamFrame> decode_turn_frame(std::string_view line) {
  TRY_ASSIGN(nlohmann::json value, sj::parse_line(line));
  return decode_turn_frame_value(value);
}

std::optional<std::string> turn_frame_session_id(const TurnStreamFrame& frame) {
  return std::visit(
      [](const auto& f) -> std::optional<std::string> {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, UnknownFrame>) {
          if (!f.value.is_object()) return std::nullopt;
          auto it = f.value.find("session_id");
          if (it == f.value.end() || !it->is_string()) return std::nullopt;
          return it->template get<std::string>();
        } else {
          return f.session_id;
        }
      },
      frame);
}

AgentEventBatch map_turn_frame(StreamJsonTurn& turn, TurnStreamFrame frame,
                               std::string_view program_name) {
  if (!turn.admit_frame()) return {};
  AgentEventBatch out;
  std::visit(
      [&](auto& f) {
        using F = std::decay_t<decltype(f)>;
        if constexpr (std::is_same_v<F, SystemEvent>) {
          if (f.subtype != "init")
            out.push_back(raw_event("system/" + f.subtype, std::move(f.extra)));
        } else if constexpr (std::is_same_v<F, TurnAssistantEvent>) {
          out.push_back(raw_event("assistant/message", std::move(f.message)));
        } else if constexpr (std::is_same_v<F, TurnUserEvent>) {
          out.push_back(raw_event("user/message", std::move(f.message)));
        } else if constexpr (std::is_same_v<F, ToolCallEvent>) {
          out.push_back(raw_event("tool_call/" + f.subtype, std::move(f.extra)));
        } else if constexpr (std::is_same_v<F, TurnResultEvent>) {
          turn.finished = true;
          if (f.is_error == true || sj::is_error_subtype(f.subtype)) {
            std::string message =
                f.result ? *f.result
                         : fmt::format("{} result subtype: {}", program_name, f.subtype);
            out.push_back(Failed{std::move(message), cloud::FailureReason::AgentCrash});
          } else {
            nlohmann::json payload = {
                {"conclusion", f.subtype},
                {"result", f.result ? nlohmann::json(*f.result) : nlohmann::json(nullptr)},
                {"duration_ms",
                 f.duration_ms ? nlohmann::json(*f.duration_ms) : nlohmann::json(nullptr)},
                {"ended_at", sj::ended_at_now()},
            };
            out.push_back(Completed{std::move(payload)});
          }
        } else {
          out.push_back(raw_event("unknown", std::move(f.value)));
        }
      },
      frame);
  return out;
}

}  // namespace korvel::agent
