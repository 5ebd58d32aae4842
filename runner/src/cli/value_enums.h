// The command-line names of the agent kinds and clean modes, with the help of
// each value. They differ from the configuration file's spellings
// (`claude-code` here, `claude_code` there), so the two tables stand apart.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cli/grammar.h"
#include "config/agent_kind.h"
#include "config/clean_mode.h"

namespace korvel::cli {

// One possible value per member, in declaration order.
std::span<const PossibleValue> agent_kind_possible_values();
std::span<const PossibleValue> clean_mode_possible_values();

PossibleValue agent_kind_possible_value(config::AgentKind kind);
PossibleValue clean_mode_possible_value(config::CleanMode mode);

// The value names of the members that are not hidden, in declaration order.
std::vector<std::string> agent_kind_value_names();
std::vector<std::string> clean_mode_value_names();

// Exact, case-sensitive match against the command-line names.
std::optional<config::AgentKind> agent_kind_from_cli_name(std::string_view name);
std::optional<config::CleanMode> clean_mode_from_cli_name(std::string_view name);

// The command-line name of the default agent kind ("codex"), worked out once.
const std::string& default_agent_kind_cli_name();

}  // namespace korvel::cli
