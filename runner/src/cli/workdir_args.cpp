#include "cli/workdir_args.h"

#include "cli/value_enums.h"

namespace korvel::cli {

void workdir_add_args_augment(CommandSpec& cmd) {
  cmd.add_group("AddArgs", {"name", "path", "pool_size", "clean_mode", "keep_paths",
                            "setup_command", "worktrees_dir"});
  cmd.add(
      option("name").make_required().with_help("Stable name runners reference via `--workdir`"));
  cmd.add(
      option("path", ValueKind::Path).make_required().with_help("Path to the canonical git clone"));
  cmd.add(option("pool_size", ValueKind::U64)
              .with_help("Max concurrent leases (worktrees). Defaults to 2"));
  cmd.add(option("clean_mode")
              .with_possible_values(clean_mode_possible_values())
              .with_help("How a worktree is scrubbed when returned to the pool"));
  ArgSpec keep = option("keep_paths");
  keep.long_name = "keep-path";
  cmd.add(keep.make_multiple().with_help(
      "Globs preserved across cleans in `allowlist` mode (repeatable)"));
  cmd.add(
      option("setup_command").with_help("Command run once per new worktree (e.g. `pnpm install`)"));
  cmd.add(option("worktrees_dir", ValueKind::Path)
              .with_help("Override where worktrees are materialized"));
}

Result<workdir::AddArgs> workdir_add_args_from_arg_matches(ArgMatches& m) {
  workdir::AddArgs a;
  TRY_ASSIGN(a.name, m.take_text("name"));
  TRY_ASSIGN(a.path, m.take_path("path"));
  a.pool_size = m.take_optional_u64("pool_size");
  if (auto index = m.take_enum("clean_mode")) a.clean_mode = config::kAllCleanModes[*index];
  a.keep_paths = m.take_text_list("keep_paths");
  a.setup_command = m.take_optional_text("setup_command");
  a.worktrees_dir = m.take_optional_path("worktrees_dir");
  return a;
}

void workdir_remove_args_augment(CommandSpec& cmd) {
  cmd.add_group("RemoveArgs", {"name"});
  cmd.add(positional("name").make_required().with_help("Name of the work dir to remove"));
}

void workdir_args_augment(CommandSpec& cmd) {
  cmd.add_group("WorkdirArgs");

  CommandSpec add("add");
  workdir_add_args_augment(add);
  add.with_about(
      "Add a work dir. The path must be an existing git clone (its history is shared by every "
      "worktree the pool materializes; agents never run in it directly)");
  cmd.add_subcommand(std::move(add));

  CommandSpec list("list");
  list.add_group("ListArgs");
  list.with_about("List configured work dirs");
  cmd.add_subcommand(std::move(list));

  CommandSpec remove("remove");
  workdir_remove_args_augment(remove);
  remove.with_about("Remove a work dir. Refused while any runner references it");
  cmd.add_subcommand(std::move(remove));

  cmd.make_group();
}

Result<WorkdirArgs> workdir_args_from_arg_matches(ArgMatches& m) {
  auto sub = m.take_subcommand();
  if (!sub) return missing_subcommand_error();
  auto& [name, sm] = *sub;
  if (name == "add") {
    TRY_ASSIGN(auto a, workdir_add_args_from_arg_matches(sm));
    return WorkdirArgs{std::move(a)};
  }
  if (name == "list") return WorkdirArgs{workdir::ListArgs{}};
  if (name == "remove") {
    workdir::RemoveArgs a;
    TRY_ASSIGN(a.name, sm.take_text("name"));
    return WorkdirArgs{std::move(a)};
  }
  return unrecognized_subcommand_error(name);
}

}  // namespace korvel::cli
