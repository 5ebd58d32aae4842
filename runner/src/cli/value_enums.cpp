#include "cli/value_enums.h"

#include <array>

namespace korvel::cli {

namespace {

// Indexed by the enumerations' ordinals.
constexpr std::array<PossibleValue, 6> kAgentKinds = {{
    {"codex", "OpenAI Codex via `codex app-server`. Default for backward compatibility"},
    {"claude-code", "Anthropic Claude Code via `claude --print --output-format stream-json`"},
    {"cursor-agent", "Cursor Agent via `cursor-agent --print --output-format stream-json`"},
    {"open-claw",
     "OpenClaw via the headless ACP client `acpx` (`acpx --format json openclaw exec`), which "
     "drives OpenClaw over the Agent Client Protocol"},
    {"grok",
     "xAI Grok via its native ACP server (`grok agent stdio`), which the runner drives directly "
     "over the Agent Client Protocol"},
    {"muse-code",
     "Meta Muse Code via its headless one-shot mode (`muse exec --json --prompt-file <PATH>`), "
     "whose JSONL event stream the runner drives one turn per subprocess"},
}};

constexpr std::array<PossibleValue, 3> kCleanModes = {{
    {"keep-ignored",
     "`git reset --hard` + `git clean -fd`: drop tracked changes and stray untracked files, but "
     "KEEP gitignored files (`node_modules`, caches, `.env`). Warm pools — cheap reuse even on "
     "huge repos. Default"},
    {"allowlist",
     "Like `full`, but preserve `keep_paths` globs. Warm where it matters, pristine everywhere "
     "else"},
    {"full",
     "`git reset --hard` + `git clean -fdx`: pristine but cold. The next lease re-runs "
     "`setup_command`"},
}};

static_assert(kAgentKinds.size() == config::kAllAgentKinds.size());
static_assert(kCleanModes.size() == config::kAllCleanModes.size());

std::vector<std::string> names_of(std::span<const PossibleValue> values) {
  std::vector<std::string> out;
  for (const PossibleValue& pv : values) out.emplace_back(pv.name);
  return out;
}

}  // namespace

std::span<const PossibleValue> agent_kind_possible_values() { return kAgentKinds; }
std::span<const PossibleValue> clean_mode_possible_values() { return kCleanModes; }

PossibleValue agent_kind_possible_value(config::AgentKind kind) {
  return kAgentKinds[static_cast<std::size_t>(kind)];
}

PossibleValue clean_mode_possible_value(config::CleanMode mode) {
  return kCleanModes[static_cast<std::size_t>(mode)];
}

std::vector<std::string> agent_kind_value_names() { return names_of(kAgentKinds); }
std::vector<std::string> clean_mode_value_names() { return names_of(kCleanModes); }

std::optional<config::AgentKind> agent_kind_from_cli_name(std::string_view name) {
  for (config::AgentKind k : config::kAllAgentKinds) {
    if (agent_kind_possible_value(k).name == name) return k;
  }
  return std::nullopt;
}

std::optional<config::CleanMode> clean_mode_from_cli_name(std::string_view name) {
  for (config::CleanMode m : config::kAllCleanModes) {
    if (clean_mode_possible_value(m).name == name) return m;
  }
  return std::nullopt;
}

const std::string& default_agent_kind_cli_name() {
  static const std::string name(agent_kind_possible_value(config::kDefaultAgentKind).name);
  return name;
}

}  // namespace korvel::cli
