// `runner` command group: add, list, remove, use-package.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <variant>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "config/agent_kind.h"
#include "util/result.h"

namespace korvel::cli {

namespace runner {

// project is the one plain string here: every other member is optional or carries a default, so
// only project cannot show that it was left out.
struct AddArgs {
  std::optional<std::string> url;
  std::optional<std::string> name;
  std::string project;
  std::optional<std::string> workspace;
  std::optional<std::string> pod;
  std::optional<std::filesystem::path> working_dir;
  std::optional<std::string> workdir;  // the name of a shared work dir, not a path
  // Still accepted, though an add that uses it prints a deprecation notice on standard error.
  bool no_pool = false;
  config::AgentKind agent = config::kDefaultAgentKind;
  std::optional<std::string> model;
  std::optional<std::string> reasoning_effort;
  static constexpr std::string_view kCommand = "add";
  KORVEL_CLI_FIELDS(url, name, project, workspace, pod, working_dir, workdir, no_pool, agent, model,
                    reasoning_effort);
};

// Takes no arguments; the type exists so that a listing has an alternative of its own in
// RunnerCommand.
struct List {
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS();
};

struct RemoveArgs {
  std::string name;
  // Leaves the cloud row alone even when a token for deleting it is configured.
  bool local_only = false;
  bool yes = false;
  static constexpr std::string_view kCommand = "remove";
  KORVEL_CLI_FIELDS(name, local_only, yes);
};

struct UsePackageArgs {
  std::string name;
  std::filesystem::path manifest;
  static constexpr std::string_view kCommand = "use-package";
  KORVEL_CLI_FIELDS(name, manifest);
};

}  // namespace runner

using RunnerCommand =
    std::variant<runner::AddArgs, runner::List, runner::RemoveArgs, runner::UsePackageArgs>;

// The variant holds exactly one subcommand. A default-constructed value is an AddArgs with an
// empty project, so an unfilled RunnerArgs cannot be told from an add by its alternative alone.
struct RunnerArgs {
  RunnerCommand command;
  static constexpr std::string_view kCommand = "runner";
  KORVEL_CLI_FIELDS(command);
};

void runner_args_augment(CommandSpec& cmd);
Result<RunnerArgs> runner_args_from_arg_matches(ArgMatches& m);

// List has no pair of functions here, having no arguments to declare or read.
void runner_add_args_augment(CommandSpec& cmd);
Result<runner::AddArgs> runner_add_args_from_arg_matches(ArgMatches& m);
void runner_remove_args_augment(CommandSpec& cmd);
Result<runner::RemoveArgs> runner_remove_args_from_arg_matches(ArgMatches& m);
void use_package_args_augment(CommandSpec& cmd);
Result<runner::UsePackageArgs> use_package_args_from_arg_matches(ArgMatches& m);

}  // namespace korvel::cli
