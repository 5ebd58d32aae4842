#include "cli/small_group_args.h"

namespace korvel::cli {

namespace {

constexpr std::string_view kWorkpadIdentifierHelp =
    "Work item identifier, e.g. `ENG-42`. Defaults to `KORVEL_ISSUE_IDENTIFIER`";

// Takes the one subcommand a group must have, checking its name.
Result<ArgMatches> expect_subcommand(ArgMatches& m, std::string_view expected) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  if (sub->first != expected) return unrecognized_subcommand_error(sub->first);
  return std::move(sub->second);
}

}  // namespace

void config_args_augment(CommandSpec& cmd) {
  cmd.add_group("ConfigArgs");

  CommandSpec set("set");
  set.add_group("SetArgs");
  CommandSpec default_project("default-project");
  default_project.add_group("DefaultProject", {"project"});
  default_project.add(
      positional("project").make_required().with_help("Project identifier or UUID"));
  default_project.with_about("Set the local default project used by non-interactive CLI calls");
  set.add_subcommand(std::move(default_project));
  set.make_group();
  set.with_about("Set local CLI defaults");
  cmd.add_subcommand(std::move(set));

  cmd.make_group();
}

Result<ConfigArgs> config_args_from_arg_matches(ArgMatches& m) {
  TRY_ASSIGN(ArgMatches set, expect_subcommand(m, "set"));
  TRY_ASSIGN(ArgMatches dp, expect_subcommand(set, "default-project"));
  TRY_ASSIGN(std::string project, dp.take_text("project"));
  return ConfigArgs{SetArgs{DefaultProject{std::move(project)}}};
}

void context_args_augment(CommandSpec& cmd) {
  cmd.add_group("ContextArgs");
  CommandSpec init("init");
  init.add_group("InitArgs", {"project", "workspace"});
  init.add(option("project").make_required().with_help(
      "Project identifier (slug like `ENG`) or project UUID"));
  init.add(option("workspace", ValueKind::Path)
               .with_help("Local workspace directory. Defaults to the current directory"));
  init.with_about("Write .korvel/context.md for this workspace");
  cmd.add_subcommand(std::move(init));
  cmd.make_group();
}

Result<ContextArgs> context_args_from_arg_matches(ArgMatches& m) {
  TRY_ASSIGN(ArgMatches init, expect_subcommand(m, "init"));
  InitArgs a;
  TRY_ASSIGN(a.project, init.take_text("project"));
  a.workspace = init.take_optional_path("workspace");
  return ContextArgs{std::move(a)};
}

void project_args_augment(CommandSpec& cmd) {
  cmd.add_group("ProjectArgs");
  cmd.add_subcommand(std::move(
      CommandSpec("list").with_about("List projects in the active workspace. Prints JSON")));
  cmd.make_group();
}

Result<ProjectArgs> project_args_from_arg_matches(ArgMatches& m) {
  TRY(expect_subcommand(m, "list"));
  return ProjectArgs{project::List{}};
}

void workspace_args_augment(CommandSpec& cmd) {
  cmd.add_group("WorkspaceArgs");
  cmd.add_subcommand(std::move(CommandSpec("me").with_about(
      "Verify credentials and return the authenticated user. Used by `doctor` as the single "
      "end-to-end probe: token presence + validity + cloud reachability + TLS + active user are "
      "all proven on success")));
  cmd.make_group();
}

Result<WorkspaceArgs> workspace_args_from_arg_matches(ArgMatches& m) {
  TRY(expect_subcommand(m, "me"));
  return WorkspaceArgs{workspace_cmd::Me{}};
}

void state_args_augment(CommandSpec& cmd) {
  cmd.add_group("StateArgs");
  CommandSpec list("list");
  list.add_group("List", {"project_or_issue"});
  list.add(
      positional("project_or_issue").with_help("Optional project UUID or work-item identifier"));
  list.with_about(
      "List states for the current issue's project. Optionally pass either a project UUID or an "
      "issue identifier (e.g. `ENG-42`) to override the current issue context from "
      "`KORVEL_ISSUE_IDENTIFIER`");
  cmd.add_subcommand(std::move(list));
  cmd.make_group();
}

Result<StateArgs> state_args_from_arg_matches(ArgMatches& m) {
  TRY_ASSIGN(ArgMatches list, expect_subcommand(m, "list"));
  return StateArgs{state::List{list.take_optional_text("project_or_issue")}};
}

void workpad_args_augment(CommandSpec& cmd) {
  cmd.add_group("WorkpadArgs");

  CommandSpec get("get");
  get.add_group("Get", {"identifier"});
  get.add(positional("identifier").with_help(std::string(kWorkpadIdentifierHelp)));
  get.with_about("Fetch the agent workpad for a work item");
  get.with_long_about(
      "Fetch the agent workpad for a work item.\n\nDefaults the work-item identifier to "
      "`KORVEL_ISSUE_IDENTIFIER` when omitted, so the agent can call `korvel workpad get` with "
      "no args.");
  cmd.add_subcommand(std::move(get));

  CommandSpec update("update");
  update.add_group("Update", {"identifier", "body_file"});
  update.add(positional("identifier").with_help(std::string(kWorkpadIdentifierHelp)));
  update.add(option("body_file", ValueKind::Path)
                 .with_value_name("PATH")
                 .make_required()
                 .with_help("Path to a file containing the workpad body (markdown)"));
  update.with_about("Overwrite the agent workpad. An empty file clears it");
  cmd.add_subcommand(std::move(update));

  cmd.make_group();
}

Result<WorkpadArgs> workpad_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  auto& [name, sm] = *sub;
  if (name == "get") return WorkpadArgs{workpad::Get{sm.take_optional_text("identifier")}};
  if (name == "update") {
    workpad::Update a;
    a.identifier = sm.take_optional_text("identifier");
    TRY_ASSIGN(a.body_file, sm.take_path("body_file"));
    return WorkpadArgs{std::move(a)};
  }
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
