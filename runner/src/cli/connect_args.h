// The hidden legacy `connect` command (one-time enrollment tokens).
#pragma once

#include <filesystem>
#include <optional>
#include <string>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "config/agent_kind.h"
#include "util/result.h"

namespace korvel::cli {

namespace connect {
struct Args {
  std::string url;
  std::string token;
  std::optional<std::string> host_label;
  std::optional<std::filesystem::path> working_dir;
  std::optional<config::AgentKind> agent;  // no default at this level
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  bool skip_service = false;
  bool skip_linger = false;
  static constexpr std::string_view kCommand = "connect";
  KORVEL_CLI_FIELDS(url, token, host_label, working_dir, agent, model, reasoning_effort,
                    skip_service, skip_linger);
};
}  // namespace connect

void connect_args_augment(CommandSpec& cmd);
Result<connect::Args> connect_args_from_arg_matches(ArgMatches& m);

// Takes the `agent` argument out of a parse result: none when absent.
std::optional<config::AgentKind> get_agent_kind_arg(ArgMatches& m);

}  // namespace korvel::cli
