// The Agent Client Protocol messages the Grok adapter writes, and the readers
// of the parts of grok's messages it looks at.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

namespace korvel::grok {

// The client version sent in "initialize".
inline constexpr std::string_view kClientVersion = KORVEL_VERSION;

// {"jsonrpc":"2.0","id":…,"method":…,"params":…}: the request's members and
// the params the builders below write are in the protocol's order; generic
// `params` keep their keys in byte order.
std::string build_acp_request(std::uint64_t id, std::string_view method,
                              const nlohmann::json& params);
std::string build_grok_initialize(std::uint64_t id);
std::string build_grok_session_new(std::uint64_t id, std::string_view cwd,
                                   const std::optional<std::string>& model);
std::string build_grok_session_prompt(std::uint64_t id, std::string_view session_id,
                                      std::string_view prompt);

// The answer selecting `option_id`; `request_id` is echoed as received.
std::string build_permission_reply(const nlohmann::json& request_id, std::string_view option_id);
// The answer that declines to choose (no option was offered).
std::string build_permission_cancelled(const nlohmann::json& request_id);

// allow_always, then allow_once, then the first option whatever its kind.
std::optional<std::string> choose_permission_option(const nlohmann::json& params);
// The optionId of the first option of `kind` (only that one is looked at).
std::optional<std::string> find_permission_option(const nlohmann::json& options,
                                                  std::string_view kind);

// "sessionId", or "session_id" only when "sessionId" is absent; a text.
std::optional<std::string> extract_acp_session_id(const nlohmann::json& result);

bool is_acp_permission_request(const nlohmann::json& frame);

}  // namespace korvel::grok
