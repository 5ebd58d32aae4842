#include "workspace/git.h"

#include <cstdlib>
#include <system_error>

#include "platform/process/capture.h"
#include "util/async/co_try.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"
#include "workspace/git_guard.h"
#include "workspace/git_read.h"
#include "workspace/origin_record.h"

namespace korvel::workspace {
namespace {

namespace fs = std::filesystem;
namespace log = util::log;

// A grafts file that cannot exist: below a device, not a folder.
#ifdef _WIN32
constexpr std::string_view kNoGraftFile = "NUL\\korvel-no-grafts";
#else
constexpr std::string_view kNoGraftFile = "/dev/null/korvel-no-grafts";
#endif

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
      // refs/replace/ and info/grafts live in the shared git folder, which an
      // agent can write: one replace ref would give every later desk (and
      // the salvage's push) a tree of the agent's in place of origin's.
      .env("GIT_NO_REPLACE_OBJECTS", "1")
      .env("GIT_GRAFT_FILE", std::string(kNoGraftFile))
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
    // git would take the shared folder from the worktree's "commondir",
    // which whoever works in the worktree can rewrite.
    if (!where.common_dir().empty()) {
      cmd.env("GIT_COMMON_DIR", util::path_to_utf8(where.common_dir()));
    }
  } else if (env.own_work_tree) {
    cmd.env("GIT_WORK_TREE", util::path_to_utf8(absolute));
  }
  platform::CaptureOptions options{.time_limit = kGitTimeLimit};
  co_return co_await platform::run_and_capture(std::move(cmd), options);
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
  auto common = shared_git_dir(canonical);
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

awaitable<Result<BranchPush>> push_branch(GitPlace dir, std::string branch) {
  const std::string ref = "refs/heads/" + branch;
  std::vector<std::string> rev{"rev-parse", "--verify", "-q", ref + "^{commit}"};
  auto sha = co_await run_git(dir, std::move(rev));
  if (!sha.ok()) co_return BranchPush{};
  // The porcelain listing marks a ref origin already had with "=": only a
  // push that moved origin tells a reader that the work is there now.
  std::vector<std::string> args{"push", "--porcelain", "origin", ref + ":" + ref};
  CO_TRY_ASSIGN(std::string out, co_await run_git(std::move(dir), std::move(args)));
  bool up_to_date = false;
  for (std::string_view rest = out; !rest.empty();) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.starts_with("=\t")) up_to_date = true;
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  BranchPush pushed{std::move(sha).value(), !up_to_date};
  co_return pushed;
}

}  // namespace korvel::workspace
