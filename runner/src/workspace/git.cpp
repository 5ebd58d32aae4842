#include "workspace/git.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>

#include "platform/process/capture.h"
#include "util/async/async.h"
#include "util/async/co_try.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git_guard.h"
#include "workspace/origin_record.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// The lines of a command's output, without their line feeds.
std::vector<std::string_view> git_output_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

}  // namespace

std::string path_text(const fs::path& p) { return util::decode_utf8_lossy(util::path_to_utf8(p)); }

namespace {

// Where the environment of one git process differs from the daemon's own.
struct GitEnv {
  std::vector<GitSetting> settings;  // over every configuration file
  bool no_proxy = false;             // an empty GIT_PROXY_COMMAND
  bool own_work_tree = false;        // GIT_WORK_TREE is the folder itself
};

// One git process in `where`.
awaitable<Result<platform::CapturedOutput>> spawn_git(const GitPlace& where,
                                                      const std::vector<std::string>& args,
                                                      const GitEnv& env) {
  platform::Command cmd("git");
  // git compares the ceiling with the folder as the kernel resolved it.
  std::error_code ec;
  fs::path absolute = fs::absolute(where.dir(), ec);
  if (ec) absolute = where.dir();
  const fs::path ceiling = comparable_path(absolute.parent_path());
  cmd.args(args)
      .current_dir(where.dir())
      .env("GIT_TERMINAL_PROMPT", "0")
      .env("GIT_CEILING_DIRECTORIES", util::path_to_utf8(ceiling))
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped())
      .stop_on_parent_death(platform::StopRequest::Kill);
  for (auto& [name, value] : git_settings_env(env.settings)) cmd.env(name, value);
  if (env.no_proxy && !std::getenv("GIT_PROXY_COMMAND")) cmd.env("GIT_PROXY_COMMAND", "");
  if (where.git_dir()) {
    cmd.env("GIT_DIR", util::path_to_utf8(*where.git_dir()))
        .env("GIT_WORK_TREE", util::path_to_utf8(where.dir()));
  } else if (env.own_work_tree) {
    cmd.env("GIT_WORK_TREE", util::path_to_utf8(absolute));
  }
  platform::CaptureOptions options{.time_limit = kGitTimeLimit};
  co_return co_await platform::run_and_capture(std::move(cmd), options);
}

// The first line of a small file, trimmed; none when it cannot be read.
std::optional<std::string> first_line(const fs::path& file) {
  std::ifstream in(file);
  std::string line;
  if (!std::getline(in, line)) return std::nullopt;
  return std::string(util::trim(line));
}

// A path a git file names, taken from `base` when relative.
fs::path named_path(const fs::path& base, const std::string& text) {
  fs::path p = util::path_from_utf8(text);
  return p.is_absolute() ? p : base / p;
}

// The git folder the whole clone shares: "<canonical>/.git", or, for a clone
// that is itself a linked worktree, the folder its git folder's "commondir"
// names.
Result<fs::path> common_git_dir(const fs::path& canonical) {
  std::error_code ec;
  const fs::path dot_git = canonical / ".git";
  const auto type = fs::symlink_status(dot_git, ec).type();
  if (type == fs::file_type::directory) return comparable_path(dot_git);
  if (type != fs::file_type::regular) return Err(Error("the clone has no .git"));
  auto link = first_line(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return Err(Error("the clone's .git names nothing"));
  const fs::path own = named_path(canonical, link->substr(8));
  auto common = first_line(own / "commondir");
  if (!common) return comparable_path(own);
  return comparable_path(named_path(own, *common));
}

// The shared git folder of a place, read without git.
std::optional<fs::path> common_git_dir_of(const GitPlace& where) {
  if (where.git_dir()) {
    auto common = first_line(*where.git_dir() / "commondir");
    if (!common) return comparable_path(*where.git_dir());
    return comparable_path(named_path(*where.git_dir(), *common));
  }
  auto common = common_git_dir(where.dir());
  if (!common.ok()) return std::nullopt;
  return *common;
}

// The position of the remote a push, fetch or ls-remote names (the first
// word after the subcommand that is no option), and whether it pushes.
struct RemoteArg {
  std::size_t at = 0;
  bool push = false;
  bool fetch = false;
};
std::optional<RemoteArg> remote_arg(const std::vector<std::string>& args) {
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    if (args[i] == "-c" || args[i] == "-C") {
      ++i;
      continue;
    }
    if (!args[i].starts_with("-")) break;
  }
  if (i >= args.size()) return std::nullopt;
  const std::string& sub = args[i];
  if (sub != "push" && sub != "fetch" && sub != "ls-remote") return std::nullopt;
  for (std::size_t j = i + 1; j < args.size(); ++j) {
    if (args[j] == "--") continue;
    if (args[j].starts_with("-")) continue;
    return RemoteArg{j, sub == "push", sub == "fetch"};
  }
  return std::nullopt;
}

// The URLs recorded for the place's clone; on first sight (a clone no pool
// recorded) those the scan reads now are recorded.
std::optional<OriginUrls> origin_urls_for(const GitPlace& where, std::string_view scan) {
  auto common = common_git_dir_of(where);
  if (!common) return origin_urls_in_scan(scan);
  if (auto recorded = recorded_origin_urls(*common)) return recorded;
  auto now = origin_urls_in_scan(scan);
  if (!now) return std::nullopt;
  return record_origin_urls(*common, std::move(*now));
}

// `args` with "origin" replaced by the recorded URL: neither origin's URLs
// as the configuration names them now nor a rewrite rule decide where the
// daemon's work goes. A fetch that names no refspec gets origin's own, so the
// remote-tracking branches move as they would for the remote's name. A
// rewrite rule of the repository's for a part of the URL is undone by rules
// of ours in `settings`; an error when one cannot be.
Result<std::vector<std::string>> to_recorded_origin(const GitPlace& where,
                                                    std::vector<std::string> args,
                                                    const std::vector<std::string>& asked,
                                                    std::string_view scan,
                                                    std::vector<GitSetting>& settings) {
  auto remote = remote_arg(args);
  if (!remote || args[remote->at] != "origin") return args;
  auto urls = origin_urls_for(where, scan);
  if (!urls) return args;  // no origin: git says so
  const std::string& url = remote->push ? urls->push : urls->fetch;
  if (auto rewrite = repository_rewrite_of(scan, url, remote->push)) {
    if (rewrite->refuse) {
      return Err(Error::format(
          "git {} refused: the repository's configuration ({}) would send it elsewhere than "
          "origin's recorded URL {}",
          util::quoted_list(asked), rewrite->key, util::quoted(url)));
    }
    for (GitSetting& s : identity_rewrites(url)) settings.push_back(std::move(s));
  }
  if (auto change = origin_url_change(scan, *urls)) {
    log::warn(kGitLogTarget, "origin's URLs were changed in the repository's configuration",
              {{"path", path_text(where.dir())}, {"change", *change}});
  }
  const bool has_refspec = remote->at + 1 < args.size();
  args[remote->at] = url;
  if (remote->fetch && !has_refspec) args.emplace_back("+refs/heads/*:refs/remotes/origin/*");
  return args;
}

}  // namespace

Result<fs::path> shared_git_dir(const fs::path& canonical) { return common_git_dir(canonical); }

awaitable<Result<std::string>> run_git(GitPlace where, std::vector<std::string> args) {
  GitEnv env{.settings = baseline_git_settings()};
  std::vector<std::string> argv = args;
  if (git_command_needs_config_scan(args)) {
    // Exit 1 (none of the keys set) and a folder that is no repository read
    // as nothing to override.
    auto scan = co_await spawn_git(where, git_config_scan_args(), env);
    if (scan.ok() && scan->timed_out) {
      co_return Err(Error::format("git {} failed: reading the repository's configuration timed out",
                                  util::quoted_list(args)));
    }
    const std::string_view found =
        scan.ok() && scan->status.success() ? std::string_view(scan->stdout_text) : "";
    for (GitSetting& s : repository_overrides(found)) env.settings.push_back(std::move(s));
    env.no_proxy = scan_names_repository_proxy(found);
    env.own_work_tree = scan_names_repository_worktree(found);
    argv = with_submodules_ignored(with_pack_programs(found, args));
    auto named = to_recorded_origin(where, std::move(argv), args, found, env.settings);
    if (!named.ok()) co_return Err(std::move(named).error());
    argv = std::move(named).value();
  }
  // Errors name the caller's arguments, not the options added here.
  auto captured = co_await spawn_git(where, argv, env);
  if (!captured.ok()) co_return Err(std::move(captured).error());
  if (captured->timed_out) {
    co_return Err(Error::format("git {} failed: timed out after {}s", util::quoted_list(args),
                                kGitTimeLimit.count()));
  }
  if (!captured->status.success()) {
    co_return Err(Error::format("git {} failed: {}", util::quoted_list(args),
                                util::trim(captured->stderr_text)));
  }
  co_return std::string(util::trim(captured->stdout_text));
}

awaitable<Status> record_origin(fs::path canonical) {
  std::vector<std::string> args = git_config_scan_args();
  auto scan = co_await run_git(canonical, std::move(args));
  if (!scan.ok()) co_return Err(std::move(scan).error().context("reading origin's URLs"));
  auto urls = origin_urls_in_scan(*scan);
  auto common = common_git_dir(canonical);
  if (!urls || !common.ok()) co_return ok_status();
  const OriginUrls kept = record_origin_urls(*common, *urls);
  if (!(kept == *urls)) {
    log::warn(kGitLogTarget, "origin's URLs changed since the daemon first recorded them",
              {{"path", path_text(canonical)}, {"recorded", kept.push}, {"now", urls->push}});
  }
  co_return ok_status();
}

awaitable<std::optional<std::string>> origin_change_of(GitPlace where) {
  std::vector<std::string> args = git_config_scan_args();
  auto scan = co_await run_git(where, std::move(args));
  if (!scan.ok()) co_return std::nullopt;
  auto common = common_git_dir_of(where);
  if (!common) co_return std::nullopt;
  auto recorded = recorded_origin_urls(*common);
  if (!recorded) co_return std::nullopt;
  co_return origin_url_change(*scan, *recorded);
}

awaitable<std::vector<std::string>> commit_identity_args(GitPlace where) {
  std::vector<std::string> query{"config", "--get-regexp", "^user\\.(name|email)$"};
  // Exit 1 (nothing set) reads as neither.
  auto found = co_await run_git(std::move(where), std::move(query));
  bool name = false, email = false;
  if (found.ok()) {
    for (std::string_view line : git_output_lines(*found)) {
      name = name || line.starts_with("user.name ");
      email = email || line.starts_with("user.email ");
    }
  }
  std::vector<std::string> args;
  if (!name) args.insert(args.end(), {"-c", fmt::format("user.name={}", kCommitterName)});
  if (!email) args.insert(args.end(), {"-c", fmt::format("user.email={}", kCommitterEmail)});
  co_return args;
}

Result<CheckedWorktree> check_worktree_of(const fs::path& canonical, const fs::path& dir) {
  auto refuse = [&](std::string_view why) {
    return Err(Error::format("{} is not a worktree of {}: {}", util::quoted(path_text(dir)),
                             util::quoted(path_text(canonical)), why));
  };
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory) {
    return refuse("it is not a folder");
  }
  const fs::path dot_git = dir / ".git";
  const auto type = fs::symlink_status(dot_git, ec).type();
  if (type == fs::file_type::not_found) return refuse("its .git is gone");
  if (type != fs::file_type::regular) return refuse("its .git is not a worktree's link");
  auto link = first_line(dot_git);
  if (!link || !link->starts_with("gitdir: ")) return refuse("its .git names no git folder");
  const fs::path git_dir = comparable_path(named_path(dir, link->substr(8)));
  auto common = common_git_dir(canonical);
  if (!common.ok()) return refuse(common.error().message());
  if (git_dir.parent_path() != *common / "worktrees") {
    return refuse("its .git names another repository");
  }
  // git's own link back from the clone to the worktree's ".git".
  auto back = first_line(git_dir / "gitdir");
  if (!back || comparable_path(named_path(git_dir, *back)) != comparable_path(dot_git)) {
    return refuse("the clone does not list it there");
  }
  return CheckedWorktree{dir, git_dir};
}

awaitable<bool> git_ref_exists(GitPlace where, std::string ref) {
  std::vector<std::string> args{"rev-parse", "--verify", "--quiet", ref};
  auto r = co_await run_git(std::move(where), std::move(args));
  co_return r.ok();
}

awaitable<Result<std::optional<std::string>>> git_current_branch(GitPlace where) {
  std::vector<std::string> args{"rev-parse", "--abbrev-ref", "HEAD"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(where), std::move(args)));
  if (out == "HEAD") co_return std::optional<std::string>{};
  co_return std::optional<std::string>{std::move(out)};
}

awaitable<Status> git_detach_head(GitPlace where) {
  std::vector<std::string> args{"checkout", "--detach"};
  auto r = co_await run_git(std::move(where), std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context("git checkout --detach"));
  co_return ok_status();
}

Result<std::vector<std::string>> allowlist_clean_args(const std::vector<std::string>& keep_paths) {
  std::vector<std::string> args{"clean", "-fdx"};
  for (const auto& entry : keep_paths) {
    bool bad = (!entry.empty() && entry.front() == '-') || entry.find('\0') != std::string::npos ||
               entry.find('\n') != std::string::npos;
    if (bad) return Err(Error::format("invalid keep_paths glob: {}", util::quoted(entry)));
    args.push_back("-e");
    args.push_back(entry);
  }
  return args;
}

namespace {

// The clean command of a mode (after the head has been reset).
awaitable<Status> clean_by_mode(GitPlace dir, config::CleanMode mode,
                                std::vector<std::string> keep_paths) {
  std::vector<std::string> args;
  std::string context;
  switch (mode) {
    case config::CleanMode::KeepIgnored:
      args = {"clean", "-fd"};
      context = "git clean -fd";
      break;
    case config::CleanMode::Full:
      args = {"clean", "-fdx"};
      context = "git clean -fdx";
      break;
    case config::CleanMode::Allowlist: {
      auto built = allowlist_clean_args(keep_paths);
      if (!built.ok()) co_return Err(std::move(built).error());
      args = std::move(built).value();
      context = "git clean -fdx (allowlist)";
      break;
    }
  }
  auto r = co_await run_git(dir, std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context(context));
  co_return ok_status();
}

// True when the worktree's HEAD file names a branch ("ref: refs/heads/..."),
// read without git; false when it is detached or cannot be read.
bool head_on_branch(const GitPlace& where) {
  auto git_dir = where.git_dir() ? where.git_dir() : worktree_git_dir(where.dir());
  if (!git_dir) return false;
  std::ifstream head(*git_dir / "HEAD");
  std::string text;
  if (!std::getline(head, text)) return false;
  return text.starts_with("ref: refs/heads/");
}

}  // namespace

awaitable<Status> clean_worktree(GitPlace dir, config::CleanMode mode,
                                 std::vector<std::string> keep_paths) {
  {
    std::vector<std::string> args{"reset", "--hard"};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git reset --hard"));
  }
  co_return co_await clean_by_mode(std::move(dir), mode, std::move(keep_paths));
}

awaitable<Status> scrub_and_park(GitPlace dir, config::CleanMode mode,
                                 std::vector<std::string> keep_paths) {
  {
    std::vector<std::string> args{"checkout", "-q", "-f", "--detach"};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git checkout -f --detach"));
  }
  co_return co_await clean_by_mode(std::move(dir), mode, std::move(keep_paths));
}

std::string salvage_branch_name(const util::Uuid& holder) {
  return "korvel/salvage/" + holder.to_string();
}

awaitable<Result<std::string>> unused_branch_name(GitPlace dir, std::string base) {
  // A literal pattern also matches names below "<base>/", which would block
  // "<base>" itself; the glob matches the numbered variants.
  std::vector<std::string> args{"for-each-ref",
                                "--format=%(refname)",
                                "refs/heads/" + base,
                                "refs/heads/" + base + "-*",
                                "refs/remotes/origin/" + base,
                                "refs/remotes/origin/" + base + "-*"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  std::set<std::string> taken;
  for (std::string_view line : git_output_lines(out)) {
    for (std::string_view prefix : {"refs/heads/", "refs/remotes/origin/"}) {
      if (line.starts_with(prefix)) taken.emplace(line.substr(prefix.size()));
    }
  }
  auto is_taken = [&taken](const std::string& name) {
    auto it = taken.lower_bound(name);
    return it != taken.end() && (*it == name || it->starts_with(name + "/"));
  };
  for (unsigned n = 1;; ++n) {
    std::string candidate = n == 1 ? base : base + "-" + std::to_string(n);
    if (!is_taken(candidate)) co_return candidate;
  }
}

awaitable<Result<std::vector<std::string>>> refs_containing(GitPlace dir, std::string commit) {
  std::vector<std::string> args{"for-each-ref", "--format=%(refname)", "--contains",  commit,
                                "refs/heads",   "refs/tags",           "refs/remotes"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  std::vector<std::string> refs;
  for (std::string_view line : git_output_lines(out)) {
    if (!line.empty()) refs.emplace_back(line);
  }
  co_return refs;
}

namespace {

// Puts `commit` on a branch of its own and pushes that branch.
awaitable<Result<std::optional<std::string>>> keep_commit(util::Uuid holder, GitPlace dir,
                                                          std::string commit) {
  CO_TRY_ASSIGN(std::string branch, co_await unused_branch_name(dir, salvage_branch_name(holder)));
  {
    std::vector<std::string> args{"branch", "--no-track", branch, commit};
    auto made = co_await run_git(dir, std::move(args));
    if (!made.ok()) {
      co_return Err(std::move(made).error().context(fmt::format("git branch {} (keep)", branch)));
    }
  }
  log::warn(kGitLogTarget, "kept a commit that no branch held",
            {{"branch", branch}, {"sha", commit}});
  std::vector<std::string> args{"push", "origin", commit + ":refs/heads/" + branch};
  auto pushed = co_await run_git(dir, std::move(args));
  if (!pushed.ok()) {
    log::warn(kGitLogTarget, "salvage push failed; WIP commit kept locally",
              {{"branch", branch}, {"error", pushed.error()}});
  }
  co_return std::optional<std::string>{std::move(branch)};
}

// The branch a detached salvage commits on: the holder's salvage branch, made
// now, or reused when an earlier salvage that failed after making it left it
// at (or behind) the head; else the first unused variant of its name.
awaitable<Result<std::string>> claim_salvage_branch(GitPlace dir, std::string base) {
  std::string target = base;
  if (co_await git_ref_exists(dir, "refs/heads/" + base)) {
    std::vector<std::string> ancestor{"merge-base", "--is-ancestor", "refs/heads/" + base, "HEAD"};
    if ((co_await run_git(dir, std::move(ancestor))).ok()) {
      // Moves the branch to the head without touching the working tree; its
      // old tip is in the head's history, so nothing is dropped.
      std::vector<std::string> args{"checkout", "-q", "-B", base};
      if ((co_await run_git(dir, std::move(args))).ok()) co_return base;
    }
    CO_TRY_ASSIGN(target, co_await unused_branch_name(dir, base));
  }
  std::vector<std::string> args{"checkout", "-b", target};
  auto r = co_await run_git(dir, std::move(args));
  if (!r.ok()) {
    co_return Err(
        std::move(r).error().context(fmt::format("git checkout -b {} (salvage)", target)));
  }
  co_return target;
}

}  // namespace

awaitable<Result<std::optional<std::string>>> keep_unreferenced_commit(util::Uuid holder,
                                                                       GitPlace dir,
                                                                       std::string commit,
                                                                       std::string except) {
  using Out = std::optional<std::string>;
  CO_TRY_ASSIGN(auto refs, co_await refs_containing(dir, commit));
  for (const auto& ref : refs) {
    if (ref != except) co_return Out{};
  }
  co_return co_await keep_commit(holder, std::move(dir), std::move(commit));
}

awaitable<Result<std::optional<std::string>>> keep_unreferenced_head(util::Uuid holder,
                                                                     GitPlace dir) {
  using Out = std::optional<std::string>;
  // The branch holds the head's commit.
  if (head_on_branch(dir)) co_return Out{};
  {
    std::vector<std::string> args{"for-each-ref", "--count=1",   "--format=%(refname)",
                                  "--contains",   "HEAD",        "refs/heads",
                                  "refs/tags",    "refs/remotes"};
    CO_TRY_ASSIGN(std::string held, co_await run_git(dir, std::move(args)));
    if (!held.empty()) co_return Out{};
  }
  std::vector<std::string> args{"rev-parse", "--verify", "HEAD^{commit}"};
  CO_TRY_ASSIGN(std::string commit, co_await run_git(dir, std::move(args)));
  co_return co_await keep_commit(holder, std::move(dir), std::move(commit));
}

awaitable<Result<bool>> push_branch(GitPlace dir, std::string branch) {
  if (!co_await git_ref_exists(dir, "refs/heads/" + branch)) co_return false;
  std::vector<std::string> args{"push", "-q", "origin",
                                "refs/heads/" + branch + ":refs/heads/" + branch};
  CO_TRY(co_await run_git(std::move(dir), std::move(args)));
  co_return true;
}

awaitable<Status> stage_all(GitPlace dir) {
  // "git add -A" compares a submodule's files by a git it starts in the
  // submodule, under the submodule's own configuration (a filter of its
  // own), which no scan of ours reads: the submodules' paths are left out.
  // What was committed inside one stays in the submodule.
  std::vector<std::string> args{"ls-files", "--stage", "-z"};
  CO_TRY_ASSIGN(std::string listed, co_await run_git(dir, std::move(args)));
  std::vector<std::string> add{"add", "-A", "--", "."};
  std::size_t start = 0;
  while (start < listed.size()) {
    std::size_t end = listed.find('\0', start);
    if (end == std::string::npos) end = listed.size();
    std::string_view entry = std::string_view(listed).substr(start, end - start);
    const std::size_t tab = entry.find('\t');
    if (entry.starts_with("160000 ") && tab != std::string_view::npos) {
      add.push_back(":(exclude,literal)" + std::string(entry.substr(tab + 1)));
    }
    start = end + 1;
  }
  auto r = co_await run_git(std::move(dir), std::move(add));
  if (!r.ok()) co_return Err(std::move(r).error());
  co_return ok_status();
}

awaitable<Result<std::optional<SalvagedWork>>> salvage_work(util::Uuid holder_id, GitPlace dir,
                                                            std::string label) {
  using Out = std::optional<SalvagedWork>;
  std::vector<std::string> status_args{"status", "--porcelain"};
  CO_TRY_ASSIGN(std::string status, co_await run_git(dir, std::move(status_args)));
  if (util::trim(status).empty()) co_return Out{};
  CO_TRY_ASSIGN(std::optional<std::string> current, co_await git_current_branch(dir));
  if (Status staged = co_await stage_all(dir); !staged.ok()) {
    co_return Err(Error(staged.error()).context("git add -A (salvage)"));
  }
  {
    // A change git reports but cannot stage (edits inside a submodule that
    // were not committed there) leaves nothing to commit: no branch is made
    // for it, and the submodule keeps its own files.
    std::vector<std::string> args{"diff", "--cached", "--quiet", "--no-ext-diff", "--no-textconv"};
    if ((co_await run_git(dir, std::move(args))).ok()) {
      log::info(kGitLogTarget, "nothing to commit beside changes inside submodules; kept in place",
                {{"path", path_text(dir.dir())}});
      co_return Out{};
    }
  }
  std::string target;
  if (current) {
    target = *current;
  } else {
    CO_TRY_ASSIGN(target, co_await claim_salvage_branch(dir, salvage_branch_name(holder_id)));
  }
  {
    std::string message = "wip(korvel): salvaged working state from " + label;
    std::vector<std::string> args = co_await commit_identity_args(dir);
    args.insert(args.end(), {"commit", "-q", "--no-verify", "-m", message});
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) co_return Err(std::move(r).error().context("git commit (salvage)"));
  }
  SalvagedWork work;
  work.branch = target;
  {
    std::vector<std::string> args{"rev-parse", "HEAD"};
    auto r = co_await run_git(dir, std::move(args));
    if (r.ok()) work.sha = std::move(r).value();
  }
  work.origin_change = co_await origin_change_of(dir);
  {
    std::vector<std::string> args{"push", "origin", "HEAD:refs/heads/" + target};
    auto r = co_await run_git(dir, std::move(args));
    if (!r.ok()) {
      log::warn(kGitLogTarget, "salvage push failed; WIP commit kept locally",
                {{"branch", target}, {"error", r.error()}});
      work.push_error = std::move(r).error();
    }
  }
  co_return Out{std::move(work)};
}

awaitable<Result<std::optional<std::string>>> salvage_worktree(util::Uuid holder_id, GitPlace dir,
                                                               std::string label) {
  CO_TRY_ASSIGN(std::optional<SalvagedWork> work,
                co_await salvage_work(holder_id, std::move(dir), std::move(label)));
  if (!work) co_return std::optional<std::string>{};
  co_return std::move(work->sha);
}

awaitable<Status> exclude_in_repository(GitPlace dir, std::string pattern) {
  // Linked worktrees share the main repository's info/exclude.
  std::vector<std::string> args{"rev-parse", "--path-format=absolute", "--git-path",
                                "info/exclude"};
  CO_TRY_ASSIGN(std::string where, co_await run_git(dir, std::move(args)));
  fs::path file = util::path_from_utf8(util::trim(where));
  auto add = [file, pattern]() -> Status {
    std::string text;
    {
      std::ifstream in(file);
      text.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    for (std::string_view line : git_output_lines(text)) {
      if (util::trim(line) == pattern) return ok_status();
    }
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    std::ofstream out(file, std::ios::app);
    if (!text.empty() && text.back() != '\n') out << '\n';
    out << pattern << '\n';
    out.flush();
    if (!out) return Err(Error(fmt::format("writing {}", util::path_to_utf8(file))));
    return ok_status();
  };
  co_return co_await async::spawn_blocking(add);
}

awaitable<async::MutexGuard<void>> lock_repository(fs::path canonical) {
  // Entries are never erased: a daemon has a handful of repositories, and a
  // guard points into its mutex.
  static std::mutex registry_mutex;
  static std::map<std::string, std::unique_ptr<async::Mutex<void>>> registry;
  std::error_code ec;
  fs::path key = fs::weakly_canonical(canonical, ec);
  if (ec) key = canonical.lexically_normal();
  async::Mutex<void>* lock = nullptr;
  {
    std::lock_guard guard(registry_mutex);
    auto& slot = registry[util::path_to_utf8(key)];
    if (!slot) slot = std::make_unique<async::Mutex<void>>();
    lock = slot.get();
  }
  co_return co_await lock->lock();
}

awaitable<Status> git_worktree_add(fs::path canonical, fs::path path) {
  auto repo_guard = co_await lock_repository(canonical);
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) {
      co_return Err(Error(ec.message())
                        .context(fmt::format("creating worktree parent {}",
                                             util::quoted(path_text(path.parent_path())))));
    }
  }
  std::vector<std::string> args{"worktree", "add", "--detach", "--", path_text(path)};
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) {
    co_return Err(std::move(r).error().context(
        fmt::format("git worktree add {}", util::quoted(path_text(path)))));
  }
  co_return ok_status();
}

awaitable<Status> git_worktree_prune(fs::path canonical) {
  auto repo_guard = co_await lock_repository(canonical);
  std::vector<std::string> args{"worktree", "prune"};
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) co_return Err(std::move(r).error().context("git worktree prune"));
  co_return ok_status();
}

awaitable<Status> git_worktree_remove(fs::path canonical, fs::path path, bool force) {
  auto repo_guard = co_await lock_repository(canonical);
  std::vector<std::string> args{"worktree", "remove"};
  if (force) args.push_back("--force");
  args.push_back("--");
  args.push_back(path_text(path));
  auto r = co_await run_git(std::move(canonical), std::move(args));
  if (!r.ok()) {
    co_return Err(std::move(r).error().context(
        fmt::format("git worktree remove {}", util::quoted(path_text(path)))));
  }
  co_return ok_status();
}

std::map<std::string, std::string> parse_worktree_list(std::string_view porcelain) {
  std::map<std::string, std::string> out;
  std::optional<std::string> current;
  std::size_t start = 0;
  while (start <= porcelain.size()) {
    std::size_t end = porcelain.find('\n', start);
    if (end == std::string_view::npos) end = porcelain.size();
    std::string_view line = porcelain.substr(start, end - start);
    if (line.size() > 8 && line.starts_with("worktree ")) {
      current = std::string(util::trim(line.substr(9)));
    } else if (line.size() >= 7 && line.starts_with("branch ")) {
      std::string_view ref = util::trim(line.substr(7));
      std::string name(ref.size() > 10 && ref.starts_with("refs/heads/") ? ref.substr(11) : ref);
      if (current) out[name] = *current;
    }
    start = end + 1;
  }
  return out;
}

awaitable<Result<BranchMap>> worktree_branch_map(GitPlace dir) {
  std::vector<std::string> args{"worktree", "list", "--porcelain"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  co_return parse_worktree_list(out);
}

bool is_git_checkout(const fs::path& dir) {
  std::error_code ec;
  auto st = fs::symlink_status(dir / ".git", ec);
  if (ec) return false;
  return st.type() == fs::file_type::directory || st.type() == fs::file_type::regular;
}

std::optional<fs::path> worktree_git_dir(const fs::path& dir) {
  fs::path git_dir = dir / ".git";
  std::error_code ec;
  if (fs::symlink_status(git_dir, ec).type() == fs::file_type::regular) {
    // A linked worktree: ".git" holds "gitdir: <its folder in the clone>".
    std::ifstream link(git_dir);
    std::string line;
    if (!std::getline(link, line) || !line.starts_with("gitdir: ")) return std::nullopt;
    fs::path target = util::path_from_utf8(util::trim(std::string_view(line).substr(8)));
    git_dir = target.is_absolute() ? target : dir / target;
  }
  return git_dir;
}

bool is_linked_worktree(const fs::path& dir) {
  std::error_code ec;
  if (fs::symlink_status(dir, ec).type() != fs::file_type::directory || ec) return false;
  return fs::symlink_status(dir / ".git", ec).type() == fs::file_type::regular && !ec;
}

std::vector<std::string> parse_worktree_paths(std::string_view porcelain) {
  std::vector<std::string> paths;
  for (std::string_view line : git_output_lines(porcelain)) {
    if (line.size() > 8 && line.starts_with("worktree ")) {
      paths.emplace_back(util::trim(line.substr(9)));
    }
  }
  return paths;
}

fs::path comparable_path(const fs::path& p) {
  std::error_code ec;
  fs::path resolved = fs::canonical(p, ec);
  return ec ? p.lexically_normal() : resolved;
}

awaitable<Result<bool>> is_worktree_of(fs::path canonical, fs::path dir) {
  std::vector<std::string> args{"worktree", "list", "--porcelain"};
  CO_TRY_ASSIGN(std::string out, co_await run_git(canonical, std::move(args)));
  auto paths = parse_worktree_paths(out);
  const fs::path wanted = comparable_path(dir);
  // The first entry is the main checkout: never one of its worktrees.
  for (std::size_t i = 1; i < paths.size(); ++i) {
    if (comparable_path(util::path_from_utf8(paths[i])) == wanted) co_return true;
  }
  co_return false;
}

}  // namespace korvel::workspace
