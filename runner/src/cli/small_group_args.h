// The small command groups: config, context, project, workspace, state and
// workpad. Defaults their help texts promise (the current directory,
// KORVEL_ISSUE_IDENTIFIER) are the handlers' to apply.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "util/result.h"

namespace korvel::cli {

// config set default-project PROJECT
struct DefaultProject {
  std::string project;
  static constexpr std::string_view kCommand = "default-project";
  KORVEL_CLI_FIELDS(project);
};
using SetCommand = std::variant<DefaultProject>;
struct SetArgs {
  SetCommand command;
  static constexpr std::string_view kCommand = "set";
  KORVEL_CLI_FIELDS(command);
};
using ConfigCommand = std::variant<SetArgs>;
struct ConfigArgs {
  ConfigCommand command;
  static constexpr std::string_view kCommand = "config";
  KORVEL_CLI_FIELDS(command);
};

// context init --project P [--workspace DIR]
struct InitArgs {
  std::string project;
  std::optional<std::filesystem::path> workspace;
  static constexpr std::string_view kCommand = "init";
  KORVEL_CLI_FIELDS(project, workspace);
};
using ContextCommand = std::variant<InitArgs>;
struct ContextArgs {
  ContextCommand command;
  static constexpr std::string_view kCommand = "context";
  KORVEL_CLI_FIELDS(command);
};

namespace project {
struct List {
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS();
};
}  // namespace project
using ProjectCommand = std::variant<project::List>;
struct ProjectArgs {
  ProjectCommand command;
  static constexpr std::string_view kCommand = "project";
  KORVEL_CLI_FIELDS(command);
};

// Named workspace_cmd so it does not hide the worktree pool's namespace.
namespace workspace_cmd {
struct Me {
  static constexpr std::string_view kCommand = "me";
  KORVEL_CLI_FIELDS();
};
}  // namespace workspace_cmd
using WorkspaceCommand = std::variant<workspace_cmd::Me>;
struct WorkspaceArgs {
  WorkspaceCommand command;
  static constexpr std::string_view kCommand = "workspace";
  KORVEL_CLI_FIELDS(command);
};

namespace state {
struct List {
  std::optional<std::string> project_or_issue;
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS(project_or_issue);
};
}  // namespace state
using StateCommand = std::variant<state::List>;
struct StateArgs {
  StateCommand command;
  static constexpr std::string_view kCommand = "state";
  KORVEL_CLI_FIELDS(command);
};

namespace workpad {
struct Get {
  std::optional<std::string> identifier;
  static constexpr std::string_view kCommand = "get";
  KORVEL_CLI_FIELDS(identifier);
};
struct Update {
  std::optional<std::string> identifier;
  std::filesystem::path body_file;
  static constexpr std::string_view kCommand = "update";
  KORVEL_CLI_FIELDS(identifier, body_file);
};
}  // namespace workpad
using WorkpadCommand = std::variant<workpad::Get, workpad::Update>;
struct WorkpadArgs {
  WorkpadCommand command;
  static constexpr std::string_view kCommand = "workpad";
  KORVEL_CLI_FIELDS(command);
};

void config_args_augment(CommandSpec& cmd);
Result<ConfigArgs> config_args_from_arg_matches(ArgMatches& m);
void context_args_augment(CommandSpec& cmd);
Result<ContextArgs> context_args_from_arg_matches(ArgMatches& m);
void project_args_augment(CommandSpec& cmd);
Result<ProjectArgs> project_args_from_arg_matches(ArgMatches& m);
void workspace_args_augment(CommandSpec& cmd);
Result<WorkspaceArgs> workspace_args_from_arg_matches(ArgMatches& m);
void state_args_augment(CommandSpec& cmd);
Result<StateArgs> state_args_from_arg_matches(ArgMatches& m);
void workpad_args_augment(CommandSpec& cmd);
Result<WorkpadArgs> workpad_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
