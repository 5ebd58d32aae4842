#include "agents/core/acp_message.h"

namespace korvel::agent {

bool is_permission_request(const nlohmann::json& frame) {
  if (!frame.is_object() || !frame.contains("id")) return false;
  auto m = frame.find("method");
  return m != frame.end() && m->is_string() &&
         m->get_ref<const std::string&>() == "session/request_permission";
}

AcpMessage classify_acp_frame(const nlohmann::json& frame) {
  if (frame.is_object() && !frame.empty()) {
    if (auto m = frame.find("method"); m != frame.end() && m->is_string()) {
      auto p = frame.find("params");
      return AcpNotification{m->get<std::string>(), p == frame.end() ? nlohmann::json() : *p};
    }
    if (auto e = frame.find("error"); e != frame.end()) return AcpError{*e};
    if (auto r = frame.find("result"); r != frame.end()) return AcpResponse{*r};
  }
  return AcpOther{frame};
}

}  // namespace korvel::agent
