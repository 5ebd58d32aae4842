// `korvel ai …`: one message to the workspace's AI assistant in a fresh
// thread, the turn followed by polling, and its reply printed.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cli/handler_table.h"
#include "cloud/api_error.h"

namespace korvel::cli {

// The assistant's refusals of a posted message as the user should read them
// (status 2); any other error unchanged.
cloud::ApiError ai_error_message(cloud::ApiError error);

// The progress line of one message ("  · …" for tool calls and results,
// "  ✗ …" for errors), once per seq; empty when nothing is to be shown.
std::string assistant_progress_line(const nlohmann::json& message,
                                    std::set<std::optional<std::int64_t>>& seen);

// What the command prints at the end, and whether the turn failed.
struct AiResult {
  std::string out;
  std::string err;
  bool failed = false;
};
AiResult render_ai_result(const std::string& thread_id, const std::string& turn_id,
                          const std::vector<nlohmann::json>& messages, bool json);

void install_ai_handler(HandlerTable& table);

}  // namespace korvel::cli
