#include "agents/core/acp_turn.h"

#include <limits>
#include <utility>

#include "util/json/dom.h"

namespace korvel::agent {

namespace {

// Counts a mapped frame; false when the turn is already over.
bool enter_frame(AcpTurn& turn) {
  if (turn.finished) return false;
  if (turn.frames_mapped != std::numeric_limits<std::uint64_t>::max()) ++turn.frames_mapped;
  return true;
}

AgentEvent failed(std::string detail) {
  return Failed{std::move(detail), cloud::FailureReason::AgentCrash};
}

AgentEvent map_result(AcpTurn& turn, const nlohmann::json& result, const AcpMappingTexts& texts,
                      util::Timestamp now) {
  const nlohmann::json* stop = nullptr;
  if (result.is_object()) {
    auto it = result.find("stopReason");
    if (it != result.end() && it->is_string()) stop = &*it;
  }
  if (stop == nullptr) return raw_event("response", result);
  const auto& reason = stop->get_ref<const std::string&>();
  turn.finished = true;
  if (reason == "refusal" || reason == "cancelled") {
    return failed(std::string(texts.stop_reason_prefix) + reason);
  }
  nlohmann::json done = nlohmann::json::object();
  done["conclusion"] = reason;
  done["stop_reason"] = reason;
  done["ended_at"] = util::format_rfc3339(now, util::UtcSuffix::kPlusZero);
  done["result"] = turn.streamed_text;
  return Completed{std::move(done)};
}

AgentEvent map_error(AcpTurn& turn, const nlohmann::json& error, const AcpMappingTexts& texts) {
  turn.finished = true;
  if (error.is_object()) {
    auto m = error.find("message");
    if (m != error.end() && m->is_string()) return failed(m->get<std::string>());
  }
  return failed(std::string(texts.error_prefix) + json::dump(error));
}

}  // namespace

const nlohmann::json* acp_update_kind(const nlohmann::json& params) {
  if (!params.is_object()) return nullptr;
  if (auto u = params.find("update"); u != params.end() && u->is_object()) {
    if (auto k = u->find("sessionUpdate"); k != u->end()) return &*k;
  }
  if (auto k = params.find("sessionUpdate"); k != params.end()) return &*k;
  return nullptr;
}

std::optional<std::string_view> acp_message_chunk_text(const nlohmann::json& params) {
  const nlohmann::json* kind = acp_update_kind(params);
  if (kind == nullptr || *kind != "agent_message_chunk") return std::nullopt;
  const nlohmann::json* update = &params;
  if (auto u = params.find("update"); u != params.end() && u->is_object()) update = &*u;
  auto content = update->find("content");
  if (content == update->end() || !content->is_object()) return std::nullopt;
  auto type = content->find("type");
  auto text = content->find("text");
  if (type == content->end() || *type != "text" || text == content->end() || !text->is_string()) {
    return std::nullopt;
  }
  return std::string_view(text->get_ref<const std::string&>());
}

AgentEventBatch map_acp_session_update(AcpTurn& turn, const AcpMessage& frame,
                                       const AcpMappingTexts& texts, util::Timestamp now) {
  if (!enter_frame(turn)) return {};
  AgentEventBatch out;
  if (const auto* n = std::get_if<AcpNotification>(&frame)) {
    if (n->method == "session/update") {
      const nlohmann::json* kind = acp_update_kind(n->params);
      if (auto chunk = acp_message_chunk_text(n->params)) turn.streamed_text.append(*chunk);
      if (kind != nullptr && kind->is_string()) {
        out.push_back(raw_event("session/update/" + kind->get<std::string>(), n->params));
      } else {
        out.push_back(raw_event("session/update", n->params));
      }
    } else {
      out.push_back(raw_event(n->method, n->params));
    }
  } else if (const auto* r = std::get_if<AcpResponse>(&frame)) {
    out.push_back(map_result(turn, r->result, texts, now));
  } else if (const auto* e = std::get_if<AcpError>(&frame)) {
    out.push_back(map_error(turn, e->error, texts));
  } else {
    out.push_back(raw_event("unknown", std::get<AcpOther>(frame).frame));
  }
  return out;
}

AgentEventBatch acp_turn_event(AcpTurn& turn, std::string kind, nlohmann::json payload) {
  if (!enter_frame(turn)) return {};
  AgentEventBatch out;
  out.push_back(raw_event(std::move(kind), std::move(payload)));
  return out;
}

}  // namespace korvel::agent
