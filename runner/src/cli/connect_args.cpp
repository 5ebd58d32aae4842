/*
 * Declares the options of `connect` for the parser and turns a parse result back into
 * `connect::Args`. The two halves meet only through the option names, written as plain strings, so
 * a name has to be spelled the same in the group list, in its `option` or `flag` and in the
 * `take_` call. Options that may be left out stay empty here, and the command picks their defaults
 * later.
 */
#include "cli/connect_args.h"

#include <fmt/format.h>

#include "cli/auth_args.h"
#include "cli/value_enums.h"

namespace korvel::cli {

std::optional<config::AgentKind> get_agent_kind_arg(ArgMatches& m) {
  auto index = m.take_enum("agent");
  // The parser hands back a position, not a text, and that position indexes `kAllAgentKinds`
  // directly. The values offered by `agent_kind_possible_values` therefore have to stand in the
  // same order as that array.
  if (!index) return std::nullopt;
  return config::kAllAgentKinds[*index];
}

void connect_args_augment(CommandSpec& cmd) {
  cmd.add_group("Args", {"url", "token", "host_label", "working_dir", "agent", "model",
                         "reasoning_effort", "skip_service", "skip_linger"});
  cmd.add(option("url").make_required().with_help(
      fmt::format("Korvel cloud base URL (e.g. ``{}``)", kExampleCloudUrl)));
  cmd.add(option("token").make_required().with_help(
      "Deprecated one-time enrollment token. Consumed on first use"));
  cmd.add(
      option("host_label").with_help("Free-form host label. Defaults to the machine's hostname"));
  cmd.add(option("working_dir", ValueKind::Path)
              .with_help("Local working directory for this runner — usually the path to the "
                         "project repo on disk. The daemon runs the agent CLI here. Defaults to "
                         "``data_dir/runners/<runner_id>/workspace``, which is fine for sandbox "
                         "runs but not what most operators want"));
  cmd.add(option("agent")
              .with_possible_values(agent_kind_possible_values())
              .with_help("Which agent CLI this runner drives (``codex`` or ``claude-code``). "
                         "Defaults to ``AgentKind::default()`` when omitted"));
  cmd.add(option("model").with_help(
      "Default LLM model for this runner's agent. Omit to use the agent's own default. A model "
      "that doesn't apply to ``--agent`` is ignored with a warning"));
  cmd.add(option("reasoning_effort")
              .with_help("Codex reasoning-effort tier (``low`` / ``medium`` / ``high`` / "
                         "``xhigh``). Only applies when ``--agent codex``"));
  cmd.add(flag("skip_service")
              .with_help("Skip the post-enroll doctor + service install. Useful in CI"));
  cmd.add(flag("skip_linger")
              .with_help("Skip ``loginctl enable-linger`` on Linux (avoids a sudo prompt in "
                         "unattended installs)"));
}

// The `TRY_ASSIGN` lines return the first error and drop the half-filled `Args`; the optional
// getters have no error to pass on.
Result<connect::Args> connect_args_from_arg_matches(ArgMatches& m) {
  connect::Args a;
  TRY_ASSIGN(a.url, m.take_text("url"));
  TRY_ASSIGN(a.token, m.take_text("token"));
  a.host_label = m.take_optional_text("host_label");
  a.working_dir = m.take_optional_path("working_dir");
  // Stays empty when `--agent` is absent; `new_block` then falls back to `kDefaultAgentKind`.
  a.agent = get_agent_kind_arg(m);
  a.model = m.take_optional_text("model");
  a.reasoning_effort = m.take_optional_text("reasoning_effort");
  TRY_ASSIGN(a.skip_service, m.take_flag("skip_service"));
  TRY_ASSIGN(a.skip_linger, m.take_flag("skip_linger"));
  return a;
}

}  // namespace korvel::cli
