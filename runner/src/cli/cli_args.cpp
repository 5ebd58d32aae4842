/*
 * Builds the `korvel` grammar and turns matched words back into typed records, both from one
 * table. On the way in, build_cli_command makes the root, cli_augment_args puts the commands and
 * global options on it, and command_augment walks the table so that each row's function can
 * describe its own command. On the way back, cli_from_arg_matches looks the command word up in the
 * same table and calls that row's reader, which wraps its record in a Command. Option ids are
 * plain strings, so those declared in cli_augment_args must match those read in
 * cli_from_arg_matches.
 */
#include "cli/cli_args.h"

#include <array>

namespace korvel::cli {

namespace {

using Augment = void (*)(CommandSpec&);
using Read = Result<Command> (*)(ArgMatches&);

// Reader is a template argument, not a parameter, so each instantiation is a plain function of
// type Read whose address fits in the table. A failed read returns its error from here; a good
// record is moved into the Command alternative of its own type, so a new record type must also be
// added to that variant.
template <typename Record, Result<Record> (*Reader)(ArgMatches&)>
Result<Command> read_into_command(ArgMatches& m) {
  TRY_ASSIGN(Record r, Reader(m));
  return Command(std::move(r));
}

// For verbs with nothing to read: the matches are ignored and the type of the empty record alone
// tells which verb was given. `start` and `stop` share service_verb_args_augment, yet become
// start::Args and stop::Args.
template <typename Record>
Result<Command> read_empty(ArgMatches&) {
  return Command(Record{});
}

// The two functions in a row work as a pair: the ids that read takes out of the matches must be
// ones that augment declared. All rows use the same two pointer types, so a reader placed beside
// the wrong augment function still compiles.
struct TopLevel {
  std::string_view name;
  std::string_view about;
  bool hidden;
  Augment augment;
  Read read;
};

// Declaration order: help lists the visible ones in this order.
const std::array<TopLevel, 25>& top_level_commands() {
  // Change the array size (here and in the return type) together with the rows. Too many rows fail
  // to compile, but too few leave value-initialised entries at the end, with empty names and null
  // function pointers that command_augment would call.
  static const std::array<TopLevel, 25> table = {{
      {"auth",
       "Authenticate this host as a user (`auth login` / `status` / `logout`). Mints a CLI token "
       "used by `korvel` commands and by `korvel runner add` to register runners",
       false, auth_args_augment, read_into_command<AuthArgs, auth_args_from_arg_matches>},
      {"connect", "Deprecated compatibility path for one-time enrollment tokens", true,
       connect_args_augment, read_into_command<connect::Args, connect_args_from_arg_matches>},
      {"config", "Manage local CLI configuration", false, config_args_augment,
       read_into_command<ConfigArgs, config_args_from_arg_matches>},
      {"runner", "Manage runners under the active connection (add / list / remove)", false,
       runner_args_augment, read_into_command<RunnerArgs, runner_args_from_arg_matches>},
      {"workdir",
       "Manage shared work directories (worktree pools): `workdir add` / `list` / `remove`. Lets "
       "multiple runners share one repo checkout",
       false, workdir_args_augment, read_into_command<WorkdirArgs, workdir_args_from_arg_matches>},
      {"project", "Read Korvel projects in the active workspace", false, project_args_augment,
       read_into_command<ProjectArgs, project_args_from_arg_matches>},
      {"context", "Initialize or inspect local Korvel workspace context", false,
       context_args_augment, read_into_command<ContextArgs, context_args_from_arg_matches>},
      {"install", "Install the OS service (systemd user unit / launchd agent)", false,
       install_args_augment, read_into_command<install::Args, install_args_from_arg_matches>},
      {"uninstall", "Uninstall the OS service unit", false, service_verb_args_augment,
       read_empty<uninstall::Args>},
      {"start", "Start the installed service", false, service_verb_args_augment,
       read_empty<start::Args>},
      {"stop", "Stop the installed service", false, service_verb_args_augment,
       read_empty<stop::Args>},
      {"restart", "Restart the installed service", false, service_verb_args_augment,
       read_empty<restart::Args>},
      {"status", "Print service + daemon status", false, status_args_augment,
       read_into_command<status::Args, status_args_from_arg_matches>},
      {"tui", "Attach an interactive TUI to the running daemon", false, tui_args_augment,
       read_into_command<tui_cmd::Args, tui_args_from_arg_matches>},
      {"doctor",
       "Run preflight checks (Codex installed, logged in; git configured; cloud reachable)", false,
       doctor_args_augment, read_into_command<doctor::Args, doctor_args_from_arg_matches>},
      {"update",
       "Swap the on-disk `korvel` binary for the latest GitHub release. The running daemon keeps "
       "its loaded copy; pass `--restart` to also restart so the new code takes effect "
       "immediately",
       false, update_args_augment, read_into_command<update::Args, update_args_from_arg_matches>},
      {"remove", "Deregister with the cloud and delete local credentials", false,
       remove_args_augment, read_into_command<remove::Args, remove_args_from_arg_matches>},
      {"ai",
       "Send a command to the connected Korvel cloud AI assistant and print its reply. BYOK: "
       "requires an LLM provider + key configured in Korvel",
       false, ai_args_augment, read_into_command<AiArgs, ai_args_from_arg_matches>},
      {"issue", "Read or update a Korvel work item (fetch, change state, edit fields)", false,
       issue_args_augment, read_into_command<IssueArgs, issue_args_from_arg_matches>},
      {"comment", "List, post, or edit work-item comments", false, comment_args_augment,
       read_into_command<CommentArgs, comment_args_from_arg_matches>},
      {"state", "Inspect workflow states on a project", false, state_args_augment,
       read_into_command<StateArgs, state_args_from_arg_matches>},
      {"workpad", "Read or overwrite the coding agent's per-issue workpad", false,
       workpad_args_augment, read_into_command<WorkpadArgs, workpad_args_from_arg_matches>},
      {"workspace", "Verify the CLI's Korvel credentials end-to-end", false, workspace_args_augment,
       read_into_command<WorkspaceArgs, workspace_args_from_arg_matches>},
      {"__run",
       "Internal: run the daemon in the foreground. Invoked by systemd/launchd via the generated "
       "unit file. Not a user-facing verb",
       true, run_args_augment, read_into_command<run::Args, run_args_from_arg_matches>},
      {"__managed",
       "Internal: provisioning verbs driven by the Korvel desktop app, which owns the config "
       "directory these operate on. Not a user-facing verb — configure a runner with `korvel "
       "runner add` instead",
       true, managed_args_augment, read_into_command<ManagedArgs, managed_args_from_arg_matches>},
  }};
  return table;
}

}  // namespace

void command_augment(CommandSpec& root) {
  for (const TopLevel& t : top_level_commands()) {
    CommandSpec cmd{std::string(t.name)};
    t.augment(cmd);
    // Set after augment has run, so the table's about text and hidden flag have the last word over
    // the command's own function.
    cmd.with_about(std::string(t.about));
    cmd.hidden = t.hidden;
    root.add_subcommand(std::move(cmd));
  }
}

void cli_augment_args(CommandSpec& root) {
  // The group refers to its members by id, before they are added; the ids are the first arguments
  // of the option() calls below.
  root.add_group("Cli", {"config_dir", "data_dir", "log"});
  command_augment(root);
  root.add(option("config_dir", ValueKind::Path)
               .make_global()
               .with_env("KORVEL_CONFIG_DIR")
               .with_help("Override config directory (XDG config by default)"));
  root.add(option("data_dir", ValueKind::Path)
               .make_global()
               .with_env("KORVEL_DATA_DIR")
               .with_help("Override data directory (XDG data by default)"));
  root.add(option("log")
               .make_global()
               .with_env("KORVEL_LOG")
               .with_default("info")
               .with_help("Log level filter (trace|debug|info|warn|error)"));
  root.with_about(
      "Korvel local runner: connects a dev machine to the Korvel cloud and drives Codex for "
      "assigned tasks.");
  root.long_about.clear();
  root.version = std::string(kProgramVersion);
}

CommandSpec build_cli_command() {
  CommandSpec root{std::string(kProgramName)};
  cli_augment_args(root);
  return root;
}

// Exact, case-sensitive match over the whole table, hidden rows included: "__run" is found,
// "Runner" is not.
bool command_has_subcommand(std::string_view name) {
  for (const TopLevel& t : top_level_commands()) {
    if (t.name == name) return true;
  }
  return false;
}

// Only the matches nested under the command word go to the row's reader. For `runner add`,
// "runner" selects the fourth row, and runner_args_from_arg_matches receives what was matched
// below it, including `add`. A missing word and an unknown one give different errors.
Result<Command> command_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  for (const TopLevel& t : top_level_commands()) {
    if (t.name == sub->first) return t.read(sub->second);
  }
  return unrecognized_subcommand_error(sub->first);
}

Result<Cli> cli_from_arg_matches(ArgMatches& m) {
  Cli cli;
  // Testing the name first lets a line without a known command word succeed with cli.command
  // empty, where command_from_arg_matches would return an error. `korvel --log debug` thus gives
  // no command and a log of "debug".
  if (const std::string* name = m.subcommand_name(); name && command_has_subcommand(*name)) {
    TRY_ASSIGN(cli.command, command_from_arg_matches(m));
  }
  cli.config_dir = m.take_optional_path("config_dir");
  cli.data_dir = m.take_optional_path("data_dir");
  // Unlike the two directories, which may be absent, a failed read of the log level fails the
  // whole call. The option declares "info" as its default for a line that doesn't give one.
  TRY_ASSIGN(cli.log, m.take_text("log"));
  return cli;
}

}  // namespace korvel::cli
