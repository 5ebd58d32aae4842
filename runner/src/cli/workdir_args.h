// `workdir` command group: add, list, remove.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/matches.h"
#include "cli/record.h"
#include "config/clean_mode.h"
#include "util/result.h"

namespace korvel::cli {

namespace workdir {

// Defaults the help names (pool size 2, keep-ignored) are applied by the
// handler; the grammar leaves the fields absent.
struct AddArgs {
  std::string name;
  std::filesystem::path path;
  std::optional<std::uint64_t> pool_size;
  std::optional<config::CleanMode> clean_mode;
  std::vector<std::string> keep_paths;  // command-line order
  std::optional<std::string> setup_command;
  std::optional<std::filesystem::path> worktrees_dir;
  static constexpr std::string_view kCommand = "add";
  KORVEL_CLI_FIELDS(name, path, pool_size, clean_mode, keep_paths, setup_command, worktrees_dir);
};

struct ListArgs {
  static constexpr std::string_view kCommand = "list";
  KORVEL_CLI_FIELDS();
};

struct RemoveArgs {
  std::string name;
  static constexpr std::string_view kCommand = "remove";
  KORVEL_CLI_FIELDS(name);
};

}  // namespace workdir

using WorkdirCommand = std::variant<workdir::AddArgs, workdir::ListArgs, workdir::RemoveArgs>;

struct WorkdirArgs {
  WorkdirCommand command;
  static constexpr std::string_view kCommand = "workdir";
  KORVEL_CLI_FIELDS(command);
};

void workdir_args_augment(CommandSpec& cmd);
Result<WorkdirArgs> workdir_args_from_arg_matches(ArgMatches& m);

void workdir_add_args_augment(CommandSpec& cmd);
Result<workdir::AddArgs> workdir_add_args_from_arg_matches(ArgMatches& m);
void workdir_remove_args_augment(CommandSpec& cmd);

}  // namespace korvel::cli
