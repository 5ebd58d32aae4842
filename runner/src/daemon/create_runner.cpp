#include "daemon/create_runner.h"

#include <fmt/format.h>

#include <algorithm>
#include <system_error>

#include "cloud/http_client.h"
#include "cloud/runner_create.h"
#include "cloud/runner_delete.h"
#include "config/config_file.h"
#include "config/mutate.h"
#include "config/runner_name.h"
#include "daemon/hot_add.h"
#include "daemon/runner_removal.h"
#include "platform/dirs.h"
#include "platform/http/url.h"
#include "util/async/blocking.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

std::optional<std::string> given(const std::string& text) {
  if (text.empty()) return std::nullopt;
  return text;
}

std::string host_label_of(const state::DaemonHandles& handles) {
  std::optional<std::string> host;
  if (handles.services && handles.services->host_name) host = handles.services->host_name();
  std::string label = host ? std::string(util::trim(*host)) : std::string();
  return label.empty() ? std::string("unknown-host") : label;
}

// The working directory the cloud asked for must be one of this user's own
// folders: a runner's agent works (and git cleans) there, so a path the cloud
// made up must not reach another user's files or a folder not there yet.
boost::asio::awaitable<Status> check_working_dir(const std::string& working_dir) {
  if (working_dir.empty()) co_return ok_status();
  auto check = [dir = util::path_from_utf8(working_dir)] {
    return platform::check_own_directory(dir);
  };
  Status own = co_await async::spawn_blocking(check);
  if (!own.ok()) co_return Err(std::move(own).error().context("invalid working_dir"));
  co_return ok_status();
}

// Deletes the cloud runner made by this command; a failure is only logged.
boost::asio::awaitable<void> roll_back_cloud_runner(const MachineControlContext& ctx,
                                                    const util::Uuid& runner_id) {
  auto deleting = cloud::delete_runner_in_cloud(ctx.handles.daemon_config.cloud_url,
                                                ctx.machine_token, runner_id, false);
  Status deleted = co_await std::move(deleting);
  if (!deleted.ok()) {
    log::warn(kMachineControlTarget,
              fmt::format("rollback of cloud runner after local failure also failed: {}",
                          deleted.error().full()),
              {{"runner_id", runner_id.to_string()}});
  }
}

// Takes back what the local steps may have left: the [[runner]] block and the
// runner's folder with its credentials. Best-effort and quiet.
boost::asio::awaitable<void> undo_local_runner(const state::DaemonHandles& handles,
                                               const util::Uuid& runner_id) {
  auto undo = [paths = handles.paths, runner_id] {
    Result<config::Config> saved = config::mutate_config(
        paths, [&runner_id](config::Config& c) { return strip_runner_block(c, runner_id); });
    (void)saved;  // a block that was never written leaves nothing to strip
    std::error_code ec;
    std::filesystem::remove_all(config::runner_data_dir(paths, runner_id), ec);
  };
  co_await async::spawn_blocking(undo);
}

// The name of the runner `runner_id` names here already (registered in the
// daemon or written in config.toml), if any.
boost::asio::awaitable<std::optional<std::string>> existing_runner(
    const state::DaemonHandles& handles, const util::Uuid& runner_id) {
  for (const state::RunnerInstance& inst : handles.registry->lookup_runner()) {
    if (inst.runner_id == runner_id) co_return inst.name;
  }
  auto read = [paths = handles.paths, runner_id]() -> std::optional<std::string> {
    Result<config::Config> saved = config::load_config(paths);
    if (!saved.ok()) return std::nullopt;
    for (const config::RunnerConfig& r : saved->runner) {
      if (r.runner_id == runner_id) return r.name;
    }
    return std::nullopt;
  };
  co_return co_await async::spawn_blocking(read);
}

boost::asio::awaitable<Result<cloud::EnrollResponse>> create_runner(
    const MachineControlContext& ctx, const cloud::CreateRunnerCmd& cmd) {
  if (cmd.project.empty()) co_return Err(Error("create_runner command missing project"));
  Result<config::AgentKind> agent = parse_agent_kind_or_default(cmd.agent);
  if (!agent.ok()) co_return Err(std::move(agent).error());
  Status dir = co_await check_working_dir(cmd.working_dir);
  if (!dir.ok()) co_return Err(std::move(dir).error());
  // A name the cloud chose ends up on terminals and in config.toml: it obeys
  // the rule a name typed by the user does.
  if (!cmd.name.empty()) {
    if (std::optional<config::RunnerNameError> bad = config::validate_runner_name(cmd.name))
      co_return Err(Error(fmt::format("invalid runner name {}: {}", util::quoted(cmd.name),
                                      config::runner_name_error_display(*bad))));
  }

  cloud::CreateRunnerInput input;
  input.dev_machine_id = ctx.dev_machine_id;
  input.project = cmd.project;
  input.host_label = host_label_of(ctx.handles);
  input.workspace_slug = given(cmd.workspace_slug);
  input.name = given(cmd.name);
  input.pod = given(cmd.pod);
  auto registering = cloud::create_runner_in_cloud(ctx.cloud, ctx.machine_token, input);
  auto registered = co_await std::move(registering);
  if (!registered) {
    co_return Err(Error(fmt::format("cloud registration failed: {}", registered.error())));
  }
  const cloud::EnrollResponse reply = std::move(registered).value();
  // A cloud that answers a redelivered command with a runner made earlier
  // names one that lives here: it is not ours to write, undo or delete. The
  // command did what it asked, so the result says so, with the runner's id.
  if (std::optional<std::string> name = co_await existing_runner(ctx.handles, reply.runner_id)) {
    log::info(kMachineControlTarget,
              fmt::format("the cloud answered with runner {}, which is already configured here "
                          "as {}; nothing was changed",
                          reply.runner_id.to_string(), *name));
    cloud::EnrollResponse existing = reply;
    existing.runner_name = *name;
    co_return existing;
  }
  // Only a runner made for this command is ours to delete again.
  if (std::optional<config::RunnerNameError> bad =
          config::validate_runner_name(reply.runner_name)) {
    co_await roll_back_cloud_runner(ctx, reply.runner_id);
    co_return Err(Error(config::cloud_runner_name_refused(reply.runner_name, *bad)));
  }

  Result<config::RunnerConfig> saved = Err(Error("this daemon cannot write runners"));
  if (ctx.handles.services && ctx.handles.services->add_runner_block) {
    state::PersistRunnerRequest request;
    request.reply = reply;
    request.cloud_url = ctx.handles.daemon_config.cloud_url;
    if (!cmd.working_dir.empty()) request.working_dir = util::path_from_utf8(cmd.working_dir);
    request.agent = *agent;
    request.model = given(cmd.model);
    request.reasoning_effort = given(cmd.reasoning_effort);
    auto persisting = ctx.handles.services->add_runner_block(ctx.handles.paths, std::move(request));
    saved = co_await std::move(persisting);
  }
  if (!saved.ok()) {
    Error failed = std::move(saved).error().context("persisting [[runner]] block");
    co_await undo_local_runner(ctx.handles, reply.runner_id);
    co_await roll_back_cloud_runner(ctx, reply.runner_id);
    co_return Err(std::move(failed));
  }

  auto adding = hot_add_runner(ctx.handles, std::move(saved).value());
  Status added = co_await std::move(adding);
  if (!added.ok()) {
    // A block left for a runner the daemon could not start would fail the
    // next daemon start; the cloud runner would serve nobody.
    Error failed = std::move(added).error().context("hot-adding runner to running daemon");
    co_await undo_local_runner(ctx.handles, reply.runner_id);
    co_await roll_back_cloud_runner(ctx, reply.runner_id);
    co_return Err(std::move(failed));
  }
  co_return reply;
}

}  // namespace

Result<config::AgentKind> parse_agent_kind_or_default(std::string_view text) {
  if (text.empty()) return config::kDefaultAgentKind;
  // The command-line names are the configuration spellings with "-" for "_".
  if (text.find('_') == std::string_view::npos) {
    std::string spelling(text);
    std::replace(spelling.begin(), spelling.end(), '-', '_');
    if (std::optional<config::AgentKind> kind = config::agent_kind_from_spelling(spelling)) {
      return *kind;
    }
  }
  return Err(Error(fmt::format("invalid variant: {}", text)));
}

nlohmann::json command_result_body(const Result<cloud::EnrollResponse>& outcome) {
  if (!outcome.ok()) return {{"status", "error"}, {"error", outcome.error().full()}};
  return {{"status", "ok"},
          {"runner_id", outcome->runner_id.to_string()},
          {"runner_name", outcome->runner_name}};
}

boost::asio::awaitable<void> post_command_result(const MachineControlContext& ctx,
                                                 std::string request_id, nlohmann::json body) {
  http::Request request(
      "POST",
      machine_url(ctx, fmt::format("commands/{}/result/", http::encode_path_segment(request_id))));
  request.header("Authorization", cloud::bearer_header(ctx.machine_token));
  request.header("Content-Type", "application/json");
  request.with_body(body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  auto reply = co_await cloud::send_credentialed(ctx.cloud, std::move(request));
  std::optional<cloud::TransportError> failed;
  if (!reply) {
    failed = std::move(reply).error();
  } else if (!reply->head.is_success()) {
    failed = cloud::error_from_response(*reply);
  }
  if (failed) {
    log::warn(kMachineControlTarget,
              fmt::format("posting command result failed: {}", failed->to_string()),
              {{"request_id", request_id}});
  }
}

boost::asio::awaitable<void> handle_create_runner(const MachineControlContext& ctx,
                                                  cloud::CreateRunnerCmd cmd) {
  log::info(kMachineControlTarget, "cloud-driven create_runner received",
            {{"request_id", cmd.request_id}, {"project", cmd.project}, {"name", cmd.name}});
  Result<cloud::EnrollResponse> outcome = co_await create_runner(ctx, cmd);
  if (!outcome.ok()) {
    log::error(kMachineControlTarget,
               fmt::format("create_runner failed: {}", outcome.error().full()),
               {{"request_id", cmd.request_id}});
  }
  if (cmd.request_id.empty()) co_return;
  auto posting = post_command_result(ctx, cmd.request_id, command_result_body(outcome));
  co_await std::move(posting);
}

}  // namespace korvel::daemon
