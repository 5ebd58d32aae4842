// The root command of `korvel`: its global options, the 25 top-level commands
// and the parsed command line `Cli`.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cli/auth_args.h"
#include "cli/comment_args.h"
#include "cli/connect_args.h"
#include "cli/grammar.h"
#include "cli/issue_args.h"
#include "cli/leaf_args.h"
#include "cli/managed_args.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "cli/runner_args.h"
#include "cli/small_group_args.h"
#include "cli/workdir_args.h"
#include "util/result.h"

namespace korvel::cli {

inline constexpr std::string_view kProgramName = "korvel";
inline constexpr std::string_view kProgramVersion = KORVEL_VERSION;

// One member per top-level command, in declaration order.
using Command = std::variant<AuthArgs, connect::Args, ConfigArgs, RunnerArgs, WorkdirArgs,
                             ProjectArgs, ContextArgs, install::Args, uninstall::Args, start::Args,
                             stop::Args, restart::Args, status::Args, tui_cmd::Args, doctor::Args,
                             update::Args, remove::Args, AiArgs, IssueArgs, CommentArgs, StateArgs,
                             WorkpadArgs, WorkspaceArgs, run::Args, ManagedArgs>;

struct Cli {
  std::optional<Command> command;  // absent when no command word was given
  std::optional<std::filesystem::path> config_dir;
  std::optional<std::filesystem::path> data_dir;
  std::string log = "info";
  KORVEL_CLI_FIELDS(command, config_dir, data_dir, log);
};

// The finished root definition: the 25 commands, the global options, about
// text and version.
CommandSpec build_cli_command();
void cli_augment_args(CommandSpec& root);
void command_augment(CommandSpec& root);

Result<Cli> cli_from_arg_matches(ArgMatches& m);
Result<Command> command_from_arg_matches(ArgMatches& m);
// True exactly for the 25 top-level command names.
bool command_has_subcommand(std::string_view name);

}  // namespace korvel::cli
