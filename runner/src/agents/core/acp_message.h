// The classification of one Agent Client Protocol frame that is not a
// permission request.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <variant>

namespace korvel::agent {

struct AcpNotification {
  std::string method;
  nlohmann::json params;  // null when absent
};
struct AcpError {
  nlohmann::json error;
};
struct AcpResponse {
  nlohmann::json result;
};
struct AcpOther {
  nlohmann::json frame;
};
using AcpMessage = std::variant<AcpNotification, AcpError, AcpResponse, AcpOther>;

AcpMessage classify_acp_frame(const nlohmann::json& frame);
// An object with "id" and "method" == "session/request_permission".
bool is_permission_request(const nlohmann::json& frame);

}  // namespace korvel::agent
