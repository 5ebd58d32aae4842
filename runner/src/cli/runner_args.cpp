/*
 * Declares the command line of `korvel runner` and turns its parsed matches into typed argument
 * structs. It works in pairs: an augment function registers ids on a CommandSpec before parsing,
 * and its from_arg_matches partner reads the same ids back afterwards. The two halves are joined
 * by nothing but those strings, so an id renamed on one side must be renamed on the other, and in
 * the add_group list too. runner_args_augment nests the subcommand specs, and
 * runner_args_from_arg_matches dispatches on the chosen name and wraps the result in RunnerArgs.
 * Nothing here touches config or the cloud; for `add`, those checks happen later, in add_runner.
 */
#include "cli/runner_args.h"

#include "cli/connect_args.h"
#include "cli/value_enums.h"

namespace korvel::cli {

void runner_add_args_augment(CommandSpec& cmd) {
  cmd.add_group("AddArgs", {"url", "name", "project", "workspace", "pod", "working_dir", "workdir",
                            "no_pool", "agent", "model", "reasoning_effort"});
  // On a host that already holds a token the value still matters: add_runner strips its trailing
  // slashes and refuses it when it differs from the configured cloud_url.
  cmd.add(option("url").with_help(
      "Korvel cloud base URL. Used when this host is not logged in yet and `runner add` needs to "
      "start `korvel auth login` first"));
  // A name that is blank after trimming counts as omitted in add_runner; any other must pass
  // validate_runner_name before the cloud is asked.
  cmd.add(option("name").with_help("Human-friendly name. Auto-generated when omitted"));
  cmd.add(option("project").make_required().with_help("Korvel project this runner serves"));
  cmd.add(
      option("workspace")
          .with_help(
              "Korvel workspace slug. Optional in single-workspace setups; required if the caller "
              "belongs to multiple workspaces"));
  cmd.add(option("pod").with_help("Pod within the project. Defaults to the project's default pod"));
  cmd.add(option("working_dir", ValueKind::Path)
              .with_help("Working directory the runner clones into. Defaults to a path derived "
                         "from the runner's data dir. Ignored when `--workdir` is given (pooled "
                         "runners execute in leased worktrees, not this path)"));
  cmd.add(option("workdir").with_help(
      "Name of a shared `[[workdir]]` (see `korvel workdir add`) this runner executes in. When "
      "set, the runner leases a git worktree from that work dir's pool for each run instead of "
      "using its own `working_dir` — this is what lets several runners share one repo checkout"));
  // No conflict with `workdir` is declared here. The precedence comes from add_runner, which tests
  // `workdir` first, so giving both binds to the named work dir and prints no deprecation warning.
  cmd.add(flag("no_pool").with_help(
      "Deprecated: opt out of the default worktree pool and create a legacy runner that "
      "executes the agent directly in `working_dir`. Without this flag, `runner add` "
      "auto-provisions (or reuses) a pool from `working_dir` so lane-isolation features — "
      "notably concurrent chat during an issue run — work out of the box. Ignored when "
      "`--workdir` is given (that already selects a pool). Old configs are unaffected; this only "
      "changes what a *new* `runner add` writes"));
  // The default lets `--agent` be left out although AddArgs::agent is not optional.
  cmd.add(option("agent")
              .with_possible_values(agent_kind_possible_values())
              .with_default(default_agent_kind_cli_name())
              .with_help("Which agent CLI this runner drives"));
  cmd.add(option("model").with_help(
      "Default LLM model for this runner's agent (e.g. `claude-opus-4-8` for claude-code, "
      "`gpt-5.5` for codex, a `cursor-agent` slug for cursor-agent). Omit to use the agent's own "
      "default. A model that doesn't apply to `--agent` is ignored with a warning"));
  cmd.add(option("reasoning_effort")
              .with_help("Codex reasoning-effort tier (`low` / `medium` / `high` / `xhigh`). "
                         "Only applies when `--agent codex`; ignored for other agents"));
}

// Required values and flags go through TRY_ASSIGN, which returns the error at once; optional ones
// stay empty when absent, and add_runner branches on that. For example, `runner add --project web
// --no-pool` gives project "web", no_pool true, the default agent and an empty workdir, which
// leads add_runner to binding::None.
Result<runner::AddArgs> runner_add_args_from_arg_matches(ArgMatches& m) {
  runner::AddArgs a;
  a.url = m.take_optional_text("url");
  a.name = m.take_optional_text("name");
  TRY_ASSIGN(a.project, m.take_text("project"));
  a.workspace = m.take_optional_text("workspace");
  a.pod = m.take_optional_text("pod");
  a.working_dir = m.take_optional_path("working_dir");
  a.workdir = m.take_optional_text("workdir");
  TRY_ASSIGN(a.no_pool, m.take_flag("no_pool"));
  auto agent = get_agent_kind_arg(m);
  // The agent comes back as an optional, so an empty one has to become an error here before it is
  // dereferenced.
  if (!agent) return missing_argument_error("agent");
  a.agent = *agent;
  a.model = m.take_optional_text("model");
  a.reasoning_effort = m.take_optional_text("reasoning_effort");
  return a;
}

void runner_remove_args_augment(CommandSpec& cmd) {
  cmd.add_group("RemoveArgs", {"name", "local_only", "yes"});
  cmd.add(positional("name").make_required().with_help(
      "Name of the runner to remove. Must match a ``[[runner]]`` in ``config.toml``"));
  cmd.add(flag("local_only")
              .with_help("Skip the cloud-side delete and only clean up local config + data dir. "
                         "Use this when the runner is already revoked cloud-side, or when the "
                         "cloud is unreachable"));
  cmd.add(flag("yes").with_short('y').with_help(
      "Skip the interactive y/N confirm. Required for non-interactive (CI / scripted) callers"));
}

Result<runner::RemoveArgs> runner_remove_args_from_arg_matches(ArgMatches& m) {
  runner::RemoveArgs a;
  TRY_ASSIGN(a.name, m.take_text("name"));
  TRY_ASSIGN(a.local_only, m.take_flag("local_only"));
  TRY_ASSIGN(a.yes, m.take_flag("yes"));
  return a;
}

void use_package_args_augment(CommandSpec& cmd) {
  cmd.add_group("UsePackageArgs", {"name", "manifest"});
  cmd.add(positional("name").make_required().with_help(
      "Existing local runner name whose agent entry point should change"));
  cmd.add(option("manifest", ValueKind::Path)
              .make_required()
              .with_help("Trusted local v1 agent package manifest (TOML)"));
}

Result<runner::UsePackageArgs> use_package_args_from_arg_matches(ArgMatches& m) {
  runner::UsePackageArgs a;
  TRY_ASSIGN(a.name, m.take_text("name"));
  TRY_ASSIGN(a.manifest, m.take_path("manifest"));
  return a;
}

// Each subcommand's spec is filled in before it is moved into `cmd`; the local must not be used
// after that. A new subcommand also needs a branch in runner_args_from_arg_matches.
void runner_args_augment(CommandSpec& cmd) {
  cmd.add_group("RunnerArgs");

  CommandSpec add("add");
  runner_add_args_augment(add);
  add.with_about("Register a new runner under the active connection");
  cmd.add_subcommand(std::move(add));

  cmd.add_subcommand(
      std::move(CommandSpec("list").with_about("List runners configured on this machine")));

  CommandSpec remove("remove");
  runner_remove_args_augment(remove);
  remove.with_about("Deregister a runner and remove its config block");
  cmd.add_subcommand(std::move(remove));

  CommandSpec use_package("use-package");
  use_package_args_augment(use_package);
  use_package.with_about(
      "Use a developer-supplied local agent package; installs and starts nothing");
  cmd.add_subcommand(std::move(use_package));

  cmd.make_group();
}

Result<RunnerArgs> runner_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  // Both names are references into `sub`, which must outlive them; the parsers below take `sm` as
  // a mutable reference.
  auto& [name, sm] = *sub;
  // The braces give each branch its own scope for the `a` that TRY_ASSIGN declares.
  if (name == "add") {
    TRY_ASSIGN(auto a, runner_add_args_from_arg_matches(sm));
    return RunnerArgs{std::move(a)};
  }
  if (name == "list") return RunnerArgs{runner::List{}};
  if (name == "remove") {
    TRY_ASSIGN(auto a, runner_remove_args_from_arg_matches(sm));
    return RunnerArgs{std::move(a)};
  }
  if (name == "use-package") {
    TRY_ASSIGN(auto a, use_package_args_from_arg_matches(sm));
    return RunnerArgs{std::move(a)};
  }
  // Reached when a name matches no branch above, which includes a subcommand registered in
  // runner_args_augment but not handled here.
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
