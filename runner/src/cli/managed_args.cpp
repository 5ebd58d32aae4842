/*
 * Declares the five subcommands of `managed` and reads the chosen one back into a ManagedArgs.
 * managed_args_augment builds the command tree through verb, and managed_args_from_arg_matches
 * later picks a branch by subcommand name and takes the values from that subcommand's own matches.
 * Option ids, value kinds and subcommand names must agree between the two sides. The four engine
 * path options are shared, being part of `enroll` and the whole of `rebind`.
 */
#include "cli/managed_args.h"

namespace korvel::cli {

namespace {

void bootstrap_args_augment(CommandSpec& cmd) {
  cmd.add_group("BootstrapArgs",
                {"cloud_url", "workspace", "dev_machine_id", "machine_token_stdin"});
  cmd.add(option("cloud_url").make_required());
  cmd.add(option("workspace").make_required());
  // Declared as a Uuid to go with take_uuid in the reading half.
  cmd.add(
      option("dev_machine_id", ValueKind::Uuid)
          .make_required()
          .with_help("Identity returned by desktop-enroll, already bound to the machine token"));
  // With the default of true, leaving the flag out still selects standard input. No option here
  // accepts the token itself.
  cmd.add(flag("machine_token_stdin")
              .with_default("true")
              .with_help("Read the machine token from stdin rather than argv, so it never "
                         "appears in the process table or a shell history"));
}

Result<managed::BootstrapArgs> bootstrap_args_from_arg_matches(ArgMatches& m) {
  managed::BootstrapArgs a;
  TRY_ASSIGN(a.cloud_url, m.take_text("cloud_url"));
  TRY_ASSIGN(a.workspace, m.take_text("workspace"));
  TRY_ASSIGN(a.dev_machine_id, m.take_uuid("dev_machine_id"));
  TRY_ASSIGN(a.machine_token_stdin, m.take_flag("machine_token_stdin"));
  return a;
}

void enroll_args_augment(CommandSpec& cmd) {
  cmd.add_group("EnrollArgs");
  cmd.add(option("workspace").make_required());
  cmd.add(option("project").make_required());
  // Adds the shared options and their group to this same command, so the ids engine, codex_home,
  // path_prepend and model_token_file are taken and must not be reused for options of enroll.
  engine_paths_args_augment(cmd);
  cmd.add(option("working_dir", ValueKind::Path)
              .make_required()
              .with_help("Working copy root for this project"));
  cmd.add(option("name").with_help("Runner name; defaults to `desktop-<hostname>`"));
  cmd.add(option("host_label"));
}

Result<managed::EnrollArgs> enroll_args_from_arg_matches(ArgMatches& m) {
  managed::EnrollArgs a;
  TRY_ASSIGN(a.workspace, m.take_text("workspace"));
  TRY_ASSIGN(a.project, m.take_text("project"));
  // Reads from the same matches as the fields around it, because the shared options sit directly
  // on enroll and not on a nested command.
  TRY_ASSIGN(a.engine_paths, engine_paths_args_from_arg_matches(m));
  TRY_ASSIGN(a.working_dir, m.take_path("working_dir"));
  // The `desktop-<hostname>` default is not applied here; an absent name stays an empty optional.
  a.name = m.take_optional_text("name");
  a.host_label = m.take_optional_text("host_label");
  return a;
}

// Has no reading function of its own: the two values are taken directly in the `remove` branch of
// managed_args_from_arg_matches, so change both together. The same goes for the model token
// options below.
void managed_remove_args_augment(CommandSpec& cmd) {
  cmd.add_group("RemoveArgs", {"workspace", "project"});
  cmd.add(option("workspace").make_required());
  cmd.add(option("project").make_required());
}

void model_token_args_augment(CommandSpec& cmd) {
  cmd.add_group("ModelTokenArgs", {"file"});
  cmd.add(option("file", ValueKind::Path).make_required());
}

// Builds one subcommand. Taking the augment step as a function pointer lets the shared engine path
// function serve as the complete definition of `rebind`.
CommandSpec verb(std::string name, void (*augment)(CommandSpec&), std::string about) {
  CommandSpec cmd(std::move(name));
  augment(cmd);
  cmd.with_about(std::move(about));
  return cmd;
}

}  // namespace

// Changes here affect two commands at once: a new required option would have to be passed to both
// `enroll` and `rebind`.
void engine_paths_args_augment(CommandSpec& cmd) {
  cmd.add_group("EnginePathsArgs", {"engine", "codex_home", "path_prepend", "model_token_file"});
  cmd.add(option("engine", ValueKind::Path)
              .make_required()
              .with_help("Absolute path of the bundled agent engine binary"));
  cmd.add(option("codex_home", ValueKind::Path)
              .make_required()
              .with_help("Private `CODEX_HOME` the desktop wrote for this install"));
  cmd.add(option("path_prepend", ValueKind::Path)
              .make_required()
              .with_help("Directory prepended to the agent's `PATH` (holds the bundled CLI)"));
  cmd.add(option("model_token_file", ValueKind::Path)
              .make_required()
              .with_help("File the short-lived model credential is read from"));
}

// The paths are taken one after another, and the first failing one ends the reading. That the
// engine path is absolute, as its help asks, is not checked here.
Result<managed::EnginePathsArgs> engine_paths_args_from_arg_matches(ArgMatches& m) {
  managed::EnginePathsArgs a;
  TRY_ASSIGN(a.engine, m.take_path("engine"));
  TRY_ASSIGN(a.codex_home, m.take_path("codex_home"));
  TRY_ASSIGN(a.path_prepend, m.take_path("path_prepend"));
  TRY_ASSIGN(a.model_token_file, m.take_path("model_token_file"));
  return a;
}

void managed_args_augment(CommandSpec& cmd) {
  cmd.add_group("ManagedArgs");
  cmd.add_subcommand(verb("bootstrap", bootstrap_args_augment,
                          "Write the cloud URL, machine token and workspace binding"));
  cmd.add_subcommand(verb("enroll", enroll_args_augment,
                          "Register a runner for one project and write its `[[runner]]` block"));
  cmd.add_subcommand(verb("remove", managed_remove_args_augment,
                          "Drop a project's managed runner from local config"));
  cmd.add_subcommand(
      verb("model-token", model_token_args_augment,
           "Print the current model credential for the managed engine's auth helper"));
  cmd.add_subcommand(verb("rebind", engine_paths_args_augment,
                          "Refresh host-owned paths for all projects before starting the daemon"));
  cmd.make_group();
}

Result<ManagedArgs> managed_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  // No subcommand was given, so there are no inner matches to read and the function ends with an
  // error.
  if (!sub) return missing_subcommand_error();
  // These names refer into sub, so sub has to stay alive while they are used; sm holds the options
  // of the subcommand, m those of `managed` itself.
  auto& [name, sm] = *sub;
  // The compared strings repeat those passed to verb above. A subcommand added there without a
  // branch here would parse and then end in the unrecognized-subcommand error.
  if (name == "bootstrap") {
    TRY_ASSIGN(auto a, bootstrap_args_from_arg_matches(sm));
    return ManagedArgs{std::move(a)};
  }
  if (name == "enroll") {
    TRY_ASSIGN(auto a, enroll_args_from_arg_matches(sm));
    return ManagedArgs{std::move(a)};
  }
  if (name == "remove") {
    managed::RemoveArgs a;
    TRY_ASSIGN(a.workspace, sm.take_text("workspace"));
    TRY_ASSIGN(a.project, sm.take_text("project"));
    return ManagedArgs{std::move(a)};
  }
  if (name == "model-token") {
    managed::ModelTokenArgs a;
    TRY_ASSIGN(a.file, sm.take_path("file"));
    return ManagedArgs{std::move(a)};
  }
  // Yields a bare EnginePathsArgs, whereas `enroll` carries the same record inside its EnrollArgs,
  // so the two remain distinct types for the caller.
  if (name == "rebind") {
    TRY_ASSIGN(auto a, engine_paths_args_from_arg_matches(sm));
    return ManagedArgs{std::move(a)};
  }
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
