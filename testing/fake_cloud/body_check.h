// Shape checks of the bodies runners send, so a client that writes a wrong member is
// refused with 400 and the problem named, as a strict cloud would.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace korvel::testing::fake {

// The session-open body (the runner's hello facts). Nothing when it is well formed.
std::optional<std::string> check_hello(const nlohmann::json& body);
// A runner poll body: {"ack": [...], "status": {heartbeat facts}}.
std::optional<std::string> check_runner_poll(const nlohmann::json& body);
// A machine poll body: {"ack": [...]}.
std::optional<std::string> check_machine_poll(const nlohmann::json& body);
// RFC 3339 in UTC with "Z" and 0, 3, 6 or 9 fraction digits, as runners write times.
bool is_runner_time(const std::string& text);

}  // namespace korvel::testing::fake
