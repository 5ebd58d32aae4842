#include "cli/workdir_commands.h"

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>

#include "cli/handler_support.h"
#include "config/clean_mode.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "config/validate.h"
#include "config/working_dir_check.h"
#include "util/text.h"
#include "workspace/git.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace workdir_flow {

namespace fs = std::filesystem;

// Against the current directory, without touching the file system beyond it.
Result<fs::path> absolute_path(const fs::path& path, std::string_view what) {
  auto failed = [&](std::string_view why) {
    return Err(Error::format("resolving {} {}: {}", what, util::quoted(util::path_to_utf8(path)), why));
  };
  if (path.empty()) return failed("cannot make an empty path absolute");
  std::error_code ec;
  fs::path abs = fs::absolute(path, ec);
  if (ec) return failed(ec.message());
  return abs;
}

Result<int> add(workdir::AddArgs args, FlowContext& ctx) {
  TRY_ASSIGN(fs::path path, absolute_path(args.path, "path"));
  std::optional<fs::path> worktrees;
  if (args.worktrees_dir) {
    TRY_ASSIGN(fs::path w, absolute_path(*args.worktrees_dir, "worktrees_dir"));
    worktrees = std::move(w);
  }
  if (!workspace::is_git_checkout(path))
    return Err(Error::format(
        "path {} is not a git repo. Clone the repository there first, then `korvel workdir add` "
        "it.",
        util::quoted(util::path_to_utf8(path))));
  std::uint64_t pool_size = args.pool_size.value_or(kDefaultPoolSize);
  if (pool_size == 0) return Err(Error("pool_size must be at least 1"));
  if (pool_size > kLargePoolSize) {
    std::fflush(stdout);
    std::fputs(fmt::format("warning: pool_size {} is unusually large (> {}); each desk is a full "
                           "checkout on disk.\n",
                           pool_size, kLargePoolSize)
                   .c_str(),
               stderr);
  }
  config::WorkdirConfig entry;
  entry.name = args.name;
  entry.path = path;
  entry.pool_size = pool_size;
  entry.clean_mode = args.clean_mode.value_or(config::CleanMode::KeepIgnored);
  entry.keep_paths = args.keep_paths;
  entry.setup_command = args.setup_command;
  entry.worktrees_dir = worktrees;
  auto saved = config::mutate_config(ctx.paths, [&](config::Config& c) -> Status {
    for (const auto& w : c.workdir) {
      if (w.name == entry.name)
        return Err(Error::format("a work dir named {} already exists", util::quoted(entry.name)));
    }
    TRY(config::check_outside_runner_data(ctx.paths, c, entry.path));
    c.workdir.push_back(entry);
    if (auto invalid = config::validate_config(c))
      return Err(Error::format("invalid config after add: {}", invalid->display()));
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  write_out(
      fmt::format("Added work dir {} (pool_size {}). Reference it with `korvel runner add "
                  "--workdir {}`.\n",
                  util::quoted(entry.name), pool_size, entry.name));
  return 0;
}

Result<int> list(workdir::ListArgs, FlowContext& ctx) {
  TRY_ASSIGN(config::Config config, config::load_config(ctx.paths));
  write_out(workdir_listing(config));
  return 0;
}

Result<int> remove(workdir::RemoveArgs args, FlowContext& ctx) {
  auto saved = config::mutate_config(ctx.paths, [&](config::Config& c) -> Status {
    std::vector<std::string> users;
    for (const auto& r : c.runner) {
      if (r.workdir && *r.workdir == args.name) users.push_back(r.name);
    }
    if (!users.empty())
      return Err(Error::format(
          "work dir {} is still referenced by runner(s): {}. Remove or repoint them first.",
          util::quoted(args.name), fmt::join(users, ", ")));
    std::size_t removed = std::erase_if(
        c.workdir, [&](const config::WorkdirConfig& w) { return w.name == args.name; });
    if (removed == 0) return Err(Error::format("no work dir named {}", util::quoted(args.name)));
    return {};
  });
  if (!saved.ok()) return Err(std::move(saved).error());
  write_out(fmt::format("Removed work dir {}.\n", util::quoted(args.name)));
  return 0;
}

}  // namespace workdir_flow

std::string workdir_listing(const config::Config& config) {
  if (config.workdir.empty())
    return "No work dirs configured. Add one with `korvel workdir add`.\n";
  // A hand-edited config.toml may hold any character: each entry shows on a
  // line of its own, and nothing in it reaches the terminal as a control.
  std::string out;
  for (const auto& w : config.workdir) {
    std::vector<std::string> users;
    for (const auto& r : config.runner) {
      if (r.workdir && *r.workdir == w.name) users.push_back(util::terminal_safe_line(r.name));
    }
    out += fmt::format("{}  path={}  pool_size={}  clean_mode={}  runners=[{}]\n",
                       util::terminal_safe_line(w.name),
                       util::terminal_safe_line(util::path_to_utf8(w.path)), w.pool_size,
                       config::clean_mode_display_name(w.clean_mode), fmt::join(users, ", "));
  }
  return out;
}

void install_workdir_handlers(HandlerTable& table) {
  table.set<workdir::AddArgs>(workdir_flow::add);
  table.set<workdir::ListArgs>(workdir_flow::list);
  table.set<workdir::RemoveArgs>(workdir_flow::remove);
}

}  // namespace korvel::cli
