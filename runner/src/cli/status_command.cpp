#include "cli/status_command.h"

#include <fmt/format.h>

#include <algorithm>
#include <boost/asio/this_coro.hpp>
#include <cstdio>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "cli/handler_support.h"
#include "cli/leaf_args.h"
#include "cli/terminal_text.h"
#include "cli/version_core.h"
#include "config/config_file.h"
#include "config/paths.h"
#include "ipc/client.h"
#include "ipc/endpoint.h"
#include "ipc/server.h"
#include "platform/os_error.h"
#include "service/backend.h"
#include "util/async/runtime.h"
#include "util/json/writer.h"
#include "util/path_text.h"

namespace korvel::cli {
namespace status_flow {

using boost::asio::awaitable;

std::string_view status_name(ipc::RunnerStatus s) {
  switch (s) {
    case ipc::RunnerStatus::Idle:
      return "Idle";
    case ipc::RunnerStatus::Busy:
      return "Busy";
    case ipc::RunnerStatus::Reconnecting:
      return "Reconnecting";
    case ipc::RunnerStatus::AwaitingReauth:
      return "AwaitingReauth";
    case ipc::RunnerStatus::Ended:
      return "Ended";
    case ipc::RunnerStatus::Disconnected:
      return "Disconnected";
  }
  return "Idle";
}

bool lower(const std::optional<VersionCore>& a, const std::optional<VersionCore>& b) {
  return a && b && *a < *b;
}

std::string runner_block(const ipc::RunnerStatusSnapshot& r, util::Timestamp now) {
  // Names, slugs and reasons come from the cloud.
  const std::string name = terminal_safe(r.name);
  std::string project = terminal_safe(r.project_slug.value_or("(no project)"));
  std::string out;
  std::string run_line;
  if (r.current_run)
    run_line =
        fmt::format("    current run: {} ({}); events={}\n", r.current_run->run_id.to_string(),
                    terminal_safe(r.current_run->status), r.current_run->events);
  std::string chat_lines;
  for (const util::Uuid& session : r.chat_turns) {
    const bool waits =
        std::find(r.chat_turns_awaiting_approval.begin(), r.chat_turns_awaiting_approval.end(),
                  session) != r.chat_turns_awaiting_approval.end();
    chat_lines += fmt::format("    chat turn {}: {}\n", waits ? "waiting for approval" : "running",
                              session.to_string());
  }
  if (r.end_reason) {
    // Configured, but its session ended for good: the reason is what to act on.
    out +=
        fmt::format("  {} — ENDED project={} ({})\n", name, project, terminal_safe(*r.end_reason));
    out += run_line;
  } else if (r.connected) {
    out += fmt::format("  {} — {} project={}\n", name, status_name(r.status), project);
    out += run_line;
    out += chat_lines;
    // Busy with neither: a daemon that does not list its chat turns.
    if (!r.current_run && r.chat_turns.empty())
      out += r.status == ipc::RunnerStatus::Busy ? "    chat turn running\n" : "    idle\n";
  } else {
    std::string seen = r.last_session_open
                           ? "last connected " + relative_time(*r.last_session_open, now)
                           : "never connected";
    std::string failures =
        r.consecutive_bootstrap_failures > 0
            ? fmt::format("; {} failed attempts", r.consecutive_bootstrap_failures)
            : "";
    out += fmt::format("  {} — DISCONNECTED project={} ({}{})\n", name, project, seen, failures);
    out += run_line;
    out += chat_lines;
  }
  if (r.approvals_pending > 0)
    out += fmt::format("    approvals pending: {}\n", r.approvals_pending);
  for (const ipc::RefusedEnding& refused : r.refused_endings)
    out += fmt::format("    the cloud refused the ending of run {}: {}\n", refused.run_id.to_string(),
                       terminal_safe(refused.answer));
  return out;
}

// No snapshot (and the reason on standard error, if any) unless the daemon
// answers with its status. A daemon too busy to serve the call leaves its
// message in `busy`; a channel that could not be opened for any reason but
// that no daemon serves it leaves the reason in `unreachable`: the refusal
// alone when it was one (another program's pipe, another user's socket).
awaitable<std::optional<ipc::StatusSnapshot>> daemon_snapshot(
    config::Paths paths, std::optional<std::string>* busy,
    std::optional<std::string>* unreachable) {
  auto ex = co_await boost::asio::this_coro::executor;
  auto connected = co_await ipc::ipc_connect(ex, config::ipc_socket_path(paths));
  if (!connected.ok()) {
    if (unreachable && !ipc::daemon_absent(connected.error())) {
      const std::string full = connected.error().full();
      *unreachable = std::string(ipc::refusal_in(full).value_or(full));
    }
    co_return std::nullopt;
  }
  ipc::CallOptions options;
  options.limit = kStatusCallLimit;
  ipc::Request request = ipc::request::StatusGet{};
  auto reply = co_await ipc::ipc_call(*connected, std::move(request), options);
  std::string complaint;
  if (!reply.ok()) {
    complaint = fmt::format("IPC call failed: {}", reply.error().message());
  } else if (auto* status = std::get_if<ipc::response::Status>(&*reply)) {
    co_return std::move(status->snapshot);
  } else if (auto* refused = std::get_if<ipc::response::Error>(&*reply)) {
    if (refused->error.code == ipc::kServerBusyCode && busy) {
      *busy = refused->error.message;
      co_return std::nullopt;
    }
    complaint = fmt::format("daemon reported error: {}", refused->error.message);
  } else {
    complaint = fmt::format("unexpected IPC response: {}", ipc::serialize_response(*reply));
  }
  std::fflush(stdout);
  std::fputs((complaint + "\n").c_str(), stderr);
  co_return std::nullopt;
}

// The service's records, the daemon's channel and its logs all live in the
// data folder: one korvel cannot enter is said to be that, naming it, rather
// than each of them being reported missing.
Status enterable_data_folder(const config::Paths& paths) {
  const std::pair<const char*, const std::filesystem::path*> folders[] = {
      {"data", &paths.data_dir}, {"runtime", &paths.runtime_dir}};
  for (const auto& [what, folder] : folders) {
    std::error_code ec;
    (void)std::filesystem::status(*folder / ".", ec);
    if (ec == std::errc::permission_denied)
      return Err(platform::os_error(ec.value())
                     .context(fmt::format("cannot enter the {} folder {}", what,
                                          util::path_to_utf8(*folder))));
  }
  return {};
}

awaitable<std::string> service_text(config::Paths paths) {
  auto backend = co_await service::make_service_backend(paths);
  if (!backend.ok()) co_return "error: " + backend.error().message();
  auto queried = co_await (*backend)->status();
  if (!queried.ok()) co_return "error: " + queried.error().message();
  co_return queried->text.empty() ? "unknown" : queried->text;
}

}  // namespace status_flow

std::string relative_time(util::Timestamp then, util::Timestamp now) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(now - then).count();
  if (secs < 0) return "just now";
  if (secs < 60) return fmt::format("{}s ago", secs);
  if (secs < 3600) return fmt::format("{}m ago", secs / 60);
  if (secs < 86400) return fmt::format("{}h ago", secs / 3600);
  return fmt::format("{}d ago", secs / 86400);
}

std::string pool_config_change_line(const ipc::PoolConfigChange& change, util::Timestamp now) {
  // The key's name only: a value may carry a token.
  const std::string key = terminal_safe(change.key);
  const std::string when = relative_time(change.at, now);
  if (change.what == ipc::ConfigChangeAction::Taken) {
    return fmt::format(
        "    workspace configuration: kept the user's change to {} (made while no agent worked "
        "there; {})\n",
        key, when);
  }
  const std::string during =
      change.run_id ? fmt::format("changed while run {} held a desk", change.run_id->to_string())
                    : std::string("changed while an agent could work there");
  return fmt::format("    workspace configuration: put back {} ({}; {})\n", key, during, when);
}

std::string update_advisory_line(const ipc::UpdateAdvisory& u) {
  using status_flow::lower;
  auto running = parse_version_core(u.running_version);
  auto on_disk = u.on_disk_version ? parse_version_core(*u.on_disk_version) : running;
  if (u.min_required) {
    auto floor = parse_version_core(*u.min_required);
    if (lower(running, floor)) {
      // Versions the cloud announced.
      const std::string floor_text = terminal_safe(*u.min_required);
      if (lower(on_disk, floor))
        return u.auto_update_enabled
                   ? fmt::format("  update: REQUIRED — cloud floor v{}; swap pending\n", floor_text)
                   : fmt::format(
                         "  update: REQUIRED — cloud floor v{}; run `korvel update "
                         "--restart`\n",
                         floor_text);
      return fmt::format("  update: REQUIRED — cloud floor v{}; restart to apply\n", floor_text);
    }
  }
  if (u.latest_announced && lower(running, parse_version_core(*u.latest_announced))) {
    const std::string latest = terminal_safe(*u.latest_announced);
    if (u.on_disk_version.value_or(u.running_version) == *u.latest_announced)
      return fmt::format("  update: restart to apply v{} (running v{})\n", latest,
                         u.running_version);
    if (u.auto_update_enabled)
      return fmt::format("  update: v{} pending swap (running v{})\n", latest, u.running_version);
    return fmt::format("  update: v{} available — run `korvel update --restart`\n", latest);
  }
  return "";
}

std::string status_text(const ipc::StatusSnapshot& s, util::Timestamp now,
                        const std::vector<config::RunnerConfig>& configured) {
  std::string out =
      fmt::format("daemon — {} {}\n", s.daemon.connected ? "connected" : "disconnected",
                  terminal_safe(s.daemon.cloud_url));
  if (s.daemon.update) out += update_advisory_line(*s.daemon.update);
  if (s.daemon.ipc_unavailable) {
    out += fmt::format("  IPC: unavailable to new clients ({}); retrying\n",
                       terminal_safe(*s.daemon.ipc_unavailable));
  }
  std::vector<const config::RunnerConfig*> unstarted;
  for (const config::RunnerConfig& c : configured) {
    const bool running = std::any_of(s.runners.begin(), s.runners.end(),
                                     [&c](const auto& r) { return r.runner_id == c.runner_id; });
    if (!running) unstarted.push_back(&c);
  }
  if (s.runners.empty() && unstarted.empty()) return out + "  no runners configured\n";
  for (const auto& r : s.runners) out += status_flow::runner_block(r, now);
  for (const config::RunnerConfig* c : unstarted) {
    out += fmt::format(
        "  {} — NOT STARTED project={} (not started: restart the daemon with "
        "`korvel restart`)\n",
        terminal_safe(c->name), terminal_safe(c->project_slug.value_or("(no project)")));
  }
  for (const auto& p : s.pools) {
    std::string suffix =
        p.healthy ? "" : " UNHEALTHY: " + terminal_safe(p.unhealthy_reason.value_or("(unknown)"));
    out += fmt::format("  workdir {} — {}/{} desks busy, {} queued{}\n",
                       terminal_safe(p.workdir_name), p.busy, p.pool_size, p.queue.size(), suffix);
    for (const ipc::PoolConfigChange& change : p.config_changes) {
      out += pool_config_change_line(change, now);
    }
    if (p.put_back_pending) {
      out += fmt::format("    PUT-BACK PENDING of the clone's shared files {}\n",
                         terminal_safe(*p.put_back_pending));
    }
  }
  return out;
}

std::string status_json(const std::optional<ipc::StatusSnapshot>& snapshot,
                        const std::string& service) {
  nlohmann::json doc = nlohmann::json::object();
  doc["service"] = service;
  if (snapshot) {
    std::string text;
    json::Writer w(text);
    write_json(w, *snapshot);
    doc["daemon"] = nlohmann::json::parse(text);
  } else {
    doc["daemon"] = nullptr;
  }
  return json::terminal_safe_json(
             doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace)) +
         "\n";
}

void install_status_handler(HandlerTable& table) {
  table.set<status::Args>([](status::Args args, FlowContext& ctx) -> FlowResult {
    TRY(status_flow::enterable_data_folder(ctx.paths));
    std::string service = ctx.runtime.block_on(status_flow::service_text(ctx.paths));
    std::optional<std::string> busy;
    std::optional<std::string> unreachable;
    auto snapshot =
        ctx.runtime.block_on(status_flow::daemon_snapshot(ctx.paths, &busy, &unreachable));
    if (args.json) {
      write_out(status_json(snapshot, service));
      return 0;
    }
    std::string out = "service: " + service + "\n";
    if (snapshot) {
      // The file as it is now: a runner added to it after the daemon started
      // is one the daemon does not run.
      std::vector<config::RunnerConfig> configured;
      if (auto loaded = config::load_config(ctx.paths); loaded.ok()) {
        configured = std::move(loaded->runner);
      }
      out += status_text(*snapshot, util::system_clock().now(), configured);
    } else if (busy && ipc::refusal_in(*busy)) {
      out += "daemon: running, but " + terminal_safe(*busy) + "; try again shortly\n";
    } else if (busy) {
      out += "daemon: running but too busy to answer (" + *busy + "); try again shortly\n";
    } else if (unreachable) {
      out += "daemon: not reachable via IPC (" + terminal_safe(*unreachable) + ")\n";
    } else {
      out += "daemon: not reachable via IPC (service may be stopped)\n";
    }
    write_out(out);
    return 0;
  });
}

}  // namespace korvel::cli
