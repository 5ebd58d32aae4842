/*
 * Turns the cloud's reply for a newly created runner into local state. add_runner_block fills a
 * block from the reply and then, inside one configuration mutation, compares the cloud URL, has
 * bind_runner_workdir pick or create a shared work dir, and appends the block. The binding helpers
 * change the same Config object, so moved runners and a new work dir are saved along with the new
 * runner. Folders and credentials come after that save, so a failure there leaves the block in the
 * configuration.
 */
#include "cli/runner_block.h"

#include <fmt/format.h>

#include "cli/cli_settings.h"
#include "cli/runner_checks.h"
#include "cloud/runner_create.h"
#include "config/mutate.h"
#include "config/path_compare.h"
#include "util/async/co_try.h"
#include "util/text.h"
#include "workspace/git.h"

namespace korvel::cli {
namespace {

// The operating system's full-path form (".", ".." folded, links kept).
std::filesystem::path absolute_form(const std::filesystem::path& p) {
  std::error_code ec;
  std::filesystem::path abs = std::filesystem::absolute(p, ec);
  // The error_code overload reports failure without throwing; the path then comes back as it was
  // given, relative if it was relative.
  if (ec) return p;
  return abs.lexically_normal();
}

// Makes a token of nothing but whitespace count as no token.
bool blank(const std::string& s) { return util::trim(s).empty(); }

}  // namespace

bool paths_equal(const std::filesystem::path& a, const std::filesystem::path& b) {
  return config::normalize_path(a) == config::normalize_path(b);
}

std::vector<std::string> rebind_legacy_runners(std::vector<config::RunnerConfig>& runners,
                                               const std::filesystem::path& path,
                                               const std::string& name) {
  std::vector<std::string> moved;
  for (auto& r : runners) {
    // A runner that already has a work dir stays where it is, even if its path matches, so a
    // second call with the same path moves nothing and returns an empty list.
    if (r.workdir || !paths_equal(r.workspace.working_dir, path)) continue;
    r.workdir = name;
    moved.push_back(r.name);
  }
  return moved;
}

std::string pool_name_for(const std::string& runner_name,
                          const std::vector<config::WorkdirConfig>& workdirs) {
  std::string base;
  for (char c : runner_name) {
    // Spelled out as ASCII ranges, so the locale plays no part and each byte of a multi-byte
    // character becomes its own "-". The runner name "build.bot" gives "build-bot".
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '_' || c == '-';
    base.push_back(keep ? c : '-');
  }
  std::size_t first = base.find_first_not_of('-');
  // For ".ci." the loop left "-ci-": the first kept character is at 1 and the last at 2, so
  // substr(1, 2) yields "ci". A name of dashes alone has no first position and must not reach the
  // subtraction.
  base =
      first == std::string::npos ? "" : base.substr(first, base.find_last_not_of('-') - first + 1);
  if (base.empty()) base = "pool";
  auto taken = [&](const std::string& n) {
    for (const auto& w : workdirs) {
      if (w.name == n) return true;
    }
    return false;
  };
  if (!taken(base)) return base;
  // Ends because the list is finite: with "pool" and "pool-2" taken, the result is "pool-3".
  for (std::uint64_t i = 2;; ++i) {
    std::string candidate = fmt::format("{}-{}", base, i);
    if (!taken(candidate)) return candidate;
  }
}

Result<PoolBinding> bind_runner_workdir(config::Config& config, config::RunnerConfig& runner,
                                        const WorkdirBindingRequest& request) {
  if (std::holds_alternative<binding::None>(request)) return PoolBinding(pool::NotPooled{});
  if (const auto* named = std::get_if<binding::Named>(&request)) {
    const config::WorkdirConfig* found = nullptr;
    for (const auto& w : config.workdir) {
      if (w.name == named->name) found = &w;
    }
    // Returned before config or runner is touched, so an unknown name leaves both as they were.
    if (!found)
      return Err(Error::format(
          "no work dir named {}; add it first with `korvel workdir add --name {} --path <repo>`",
          named->name, named->name));
    std::filesystem::path workdir_path = found->path;
    auto rebound = rebind_legacy_runners(config.runner, workdir_path, named->name);
    runner.workdir = named->name;
    return PoolBinding(pool::Named{named->name, std::move(rebound)});
  }
  std::filesystem::path path = absolute_form(runner.workspace.working_dir);
  // A folder that is missing or not yet a git checkout is no error: the runner simply stays
  // without a work dir.
  if (!workspace::is_git_checkout(path)) return PoolBinding(pool::NotPooled{});
  std::optional<std::string> name;
  for (const auto& w : config.workdir) {
    if (paths_equal(w.path, path)) {
      name = w.name;
      break;
    }
  }
  // Noted before name is filled in, because afterwards a new work dir looks the same as a reused
  // one.
  bool created = !name;
  if (created) {
    config::WorkdirConfig w;
    w.name = pool_name_for(runner.name, config.workdir);
    w.path = path;
    name = w.name;
    config.workdir.push_back(std::move(w));
  }
  auto rebound = rebind_legacy_runners(config.runner, path, *name);
  runner.workdir = *name;
  return PoolBinding(pool::Automatic{*name, path, std::move(rebound), created});
}

boost::asio::awaitable<Result<AddedRunner>> add_runner_block(config::Paths paths, NewRunner added) {
  // Refers into the by-value parameter added, which lives in the coroutine frame and so outlasts
  // the co_await below.
  const cloud::EnrollResponse& reply = added.reply;
  std::filesystem::path runner_dir = config::runner_data_dir(paths, reply.runner_id);
  config::RunnerConfig block;
  block.name = reply.runner_name;
  block.runner_id = reply.runner_id;
  block.workspace_slug = reply.workspace_slug;
  block.project_slug = reply.project_identifier;
  // Without a chosen directory the runner works in "workspace" under its own data folder.
  block.workspace.working_dir = added.working_dir.value_or(runner_dir / "workspace");
  block.agent.kind = added.agent;
  apply_agent_sections(block, resolve_model_and_effort(added.agent, added.model, added.effort));

  bool first_runner = false;
  PoolBinding outcome = pool::NotPooled{};
  auto saved =
      config::mutate_config_or_new(paths, added.cloud_url, [&](config::Config& c) -> Status {
        // An empty URL means no cloud is set yet and the next statement adopts this one; any other
        // difference aborts the mutation.
        if (!c.daemon.cloud_url.empty() && c.daemon.cloud_url != added.cloud_url)
          return Err(Error::format(
              "this host is enrolled with cloud {} — refusing to add a runner pointing at {}",
              c.daemon.cloud_url, added.cloud_url));
        if (c.daemon.cloud_url.empty()) c.daemon.cloud_url = added.cloud_url;
        // Has to be read before the push_back below, after which the list is never empty.
        first_runner = c.runner.empty();
        TRY_ASSIGN(outcome, bind_runner_workdir(c, block, added.binding));
        // Pushed only after the binding has set block.workdir, and copied because block is still
        // needed for the return value.
        c.runner.push_back(block);
        return {};
      });
  if (!saved.ok())
    co_return Err(
        std::move(saved).error().context("persisting [[runner]] block under config lock"));
  for (const auto& r : saved->runner) {
    if (r.runner_id == reply.runner_id) block = r;
  }
  CO_TRY(config::ensure_runner_dirs(runner_dir));

  // The CLI token as the locked write above found it, or the machine token
  // stored next.
  std::optional<std::string> token = saved->cli ? saved->cli->token : std::nullopt;
  if (reply.machine_token && !blank(*reply.machine_token)) {
    CO_TRY(check_cli_cloud_binding(paths, added.cloud_url, *reply.machine_token)
               .context("writing shared dev-machine token to [cli].token"));
    token = reply.machine_token;
  }
  // A per-runner refresh token wins over a machine token: with one present, the credentials file
  // is written and the token kind is not looked at.
  if (!blank(reply.refresh_token)) {
    auto written = co_await cloud::save_runner_credentials(
        config::runner_credentials_path(runner_dir), reply.runner_name, reply.refresh_token,
        reply.runner_id, reply.refresh_token_generation);
    if (!written)
      co_return Err(written.error().to_error().context("writing per-runner credentials failed"));
    co_return AddedRunner{std::move(block), std::move(outcome), first_runner};
  }
  // Without a refresh token the runner can rely on the machine token, whether it came in this
  // reply or was already configured. A configured token of another kind does not count.
  if (token && is_machine_token(*token))
    co_return AddedRunner{std::move(block), std::move(outcome), first_runner};
  co_return Err(
      Error("cloud did not return per-runner credentials and no dev-machine token is configured"));
}

}  // namespace korvel::cli
