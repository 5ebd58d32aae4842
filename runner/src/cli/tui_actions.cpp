#include "cli/tui_actions.h"

#include <fmt/format.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <filesystem>
#include <system_error>

#include "cli/cloud_url_check.h"
#include "cli/runner_checks.h"
#include "cli/runner_commands.h"
#include "cloud/cloud_client.h"
#include "cloud/enroll.h"
#include "cloud/runner_create.h"
#include "config/config_file.h"
#include "config/credentials.h"
#include "config/mutate.h"
#include "config/working_dir_check.h"
#include "service/backend.h"
#include "service/reload.h"
#include "tui/app.h"
#include "util/async/runtime.h"
#include "util/path_text.h"
#include "util/text.h"

namespace korvel::cli {
namespace {

using boost::asio::awaitable;
using BackendPtr = std::unique_ptr<service::ServiceBackend>;

tui::ActionReport report_of(service::ReloadOutcome o) {
  return tui::ActionReport{std::move(o.summary), std::move(o.service_state), std::move(o.detail),
                           o.ok};
}

awaitable<tui::ActionReport> reload_report(config::Paths paths, service::ReloadTiming timing) {
  auto backend = co_await service::make_service_backend(paths);
  if (!backend.ok())
    co_return tui::ActionReport{
        "failed to start runner service", "unknown",
        fmt::format("service manager rejected start/restart: {}", backend.error().full()), false};
  auto reload = service::reload_service(paths, **backend, false, timing, false);
  service::ReloadOutcome outcome = co_await std::move(reload);
  co_return report_of(std::move(outcome));
}

awaitable<void> service_state_task(config::Paths paths, tui::AppEventSender events) {
  auto backend = co_await service::make_service_backend(paths);
  if (!backend.ok()) {
    events.post(tui::ev::ServiceStateLoaded{tui::FetchError{backend.error().full()}});
    co_return;
  }
  auto status = co_await (*backend)->status();
  if (!status.ok()) {
    events.post(tui::ev::ServiceStateLoaded{tui::FetchError{status.error().full()}});
    co_return;
  }
  events.post(tui::ev::ServiceStateLoaded{status->state});
}

awaitable<void> service_action_task(config::Paths paths, bool start, tui::AppEventSender events) {
  const char* doing = start ? "starting" : "stopping";
  const char* done = start ? "started" : "stopped";
  Status result;
  auto backend = co_await service::make_service_backend(paths);
  if (!backend.ok()) {
    result = std::move(backend).error();
  } else {
    // A plain `if`: g++ 12 runs both arms of a conditional whose arms await,
    // so the daemon was started and stopped at once. A start is confirmed as
    // `korvel start` confirms it: a daemon that exits at once failed to start.
    if (start) {
      result = co_await service::start_confirmed(paths, **backend);
    } else {
      result = co_await (*backend)->stop();
    }
  }
  events.post(tui::ev::ServiceActionDone{
      result.ok() ? fmt::format("service {}.", done)
                  : fmt::format("service {} failed: {}", doing, result.error().full())});
}

awaitable<void> reload_task(config::Paths paths, service::ReloadTiming timing,
                            tui::AppEventSender events) {
  // Named first: g++ 12 mishandles a braced aggregate whose initialiser awaits.
  tui::ActionReport reloaded = co_await reload_report(paths, timing);
  events.post(tui::ev::ActionReported{std::move(reloaded)});
}

awaitable<void> removal_task(config::Paths paths, std::string name, service::ReloadTiming timing,
                             tui::AppEventSender events) {
  auto removal = remove_runner_quietly(name, paths);
  Status removed = co_await std::move(removal);
  if (!removed.ok()) {
    events.post(tui::ev::ActionReported{tui::ActionReport{
        fmt::format("remove {} failed", name), "unknown", removed.error().full(), false}});
    co_return;
  }
  // Named first: g++ 12 mishandles a braced aggregate whose initialiser awaits.
  tui::ActionReport reloaded = co_await reload_report(paths, timing);
  events.post(tui::ev::ActionReported{std::move(reloaded)});
}

config::RunnerConfig enrolled_runner(const cloud::EnrollResponse& r,
                                     std::filesystem::path working_dir) {
  config::RunnerConfig runner;
  runner.name = r.runner_name;
  runner.runner_id = r.runner_id;
  runner.workspace_slug = r.workspace_slug;
  runner.project_slug = r.project_identifier;
  runner.agent.kind = config::AgentKind::Codex;
  runner.approval_policy = config::approval_policy_defaults();
  runner.workspace.working_dir = std::move(working_dir);
  return runner;
}

// The runner's folder and its own credentials file; the error is the step's
// text (the callers word the prefix).
awaitable<Result<std::filesystem::path>> write_runner_files(const config::Paths& paths,
                                                            const cloud::EnrollResponse& r,
                                                            bool legacy_texts) {
  const std::filesystem::path dir = config::runner_data_dir(paths, r.runner_id);
  if (Status made = config::ensure_runner_dirs(dir); !made.ok()) {
    co_return Err(
        std::move(made).error().context(legacy_texts ? "create dirs" : "creating runner dirs"));
  }
  // Named before it is awaited: g++ 12 can destroy temporaries of a co_await
  // expression twice.
  const std::filesystem::path file = config::runner_credentials_path(dir);
  auto save = cloud::save_runner_credentials(file, r.runner_name, r.refresh_token, r.runner_id,
                                             r.refresh_token_generation);
  auto written = co_await std::move(save);
  if (!written.ok())
    co_return Err(Error(written.error().to_string())
                      .context(legacy_texts ? "writing per-runner credentials failed"
                                            : "writing runner credentials"));
  co_return dir;
}

struct AddRunnerInput {
  std::string token, host_label, working_dir;
};

// The add-runner enrollment; the error is the detail of the failed report.
awaitable<Result<std::monostate>> add_runner_steps(const config::Paths& paths, AddRunnerInput in,
                                                   std::chrono::milliseconds cloud_timeout) {
  std::error_code ec;
  if (!std::filesystem::exists(config::config_toml_path(paths), ec) || ec)
    co_return Err(
        Error(LegacyEnrollError{LegacyEnrollError::Kind::NoConfiguration, "", 0}.display()));
  auto loaded = config::load_config(paths);
  if (!loaded.ok())
    co_return Err(
        Error(LegacyEnrollError{LegacyEnrollError::Kind::LoadFailed, loaded.error().full(), 0}
                  .display()));
  const std::filesystem::path working_dir = util::path_from_utf8(in.working_dir);
  if (Status overlap = check_working_dir_overlap(loaded->runner, working_dir); !overlap.ok())
    co_return Err(Error(overlap.error().full()));
  if (Status outside = config::check_outside_runner_data(paths, *loaded, working_dir);
      !outside.ok())
    co_return Err(Error(outside.error().full()));
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = cloud::new_cloud_client(ex, loaded->daemon.cloud_url, cloud_timeout);
  if (!client.ok())
    co_return Err(Error("network error contacting cloud: transport: " + client.error().full()));
  auto enroll = cloud::enroll_runner(*client, in.token, in.host_label);
  auto enrolled = co_await std::move(enroll);
  if (!enrolled.ok()) co_return Err(Error(classify_enrollment_error(enrolled.error()).display()));
  const cloud::EnrollResponse& reply = *enrolled;
  auto files = co_await write_runner_files(paths, reply, true);
  if (!files.ok()) co_return Err(Error(files.error().full()));
  // Under the configuration lock, on what the file holds now: a runner that
  // another writer added meanwhile stays, and the whole result is validated
  // (a second runner of the same name is refused, not written).
  const config::RunnerConfig block = enrolled_runner(reply, working_dir);
  auto saved = config::mutate_config(paths, [&](config::Config& c) -> Status {
    for (const auto& r : c.runner) {
      if (r.runner_id == reply.runner_id) return {};
    }
    c.runner.push_back(block);
    return {};
  });
  if (!saved.ok()) co_return Err(Error("writing config.toml failed: " + saved.error().full()));
  co_return std::monostate{};
}

awaitable<void> add_runner_task(config::Paths paths, AddRunnerInput in, TuiActionOptions options,
                                tui::AppEventSender events) {
  auto done = co_await add_runner_steps(paths, std::move(in), options.cloud_timeout);
  if (!done.ok()) {
    events.post(tui::ev::AddRunnerDone{
        tui::ActionReport{"add runner failed", "unknown", done.error().full(), false}});
    co_return;
  }
  // Named first: g++ 12 mishandles a braced aggregate whose initialiser awaits.
  tui::ActionReport reloaded = co_await reload_report(paths, options.reload_timing);
  events.post(tui::ev::AddRunnerDone{std::move(reloaded)});
}

struct RegistrationInput {
  std::string cloud_url, token, host_label;
};

awaitable<Result<config::Config>> registration_steps(const config::Paths& paths,
                                                     RegistrationInput in,
                                                     std::chrono::milliseconds cloud_timeout) {
  const std::string url(util::trim(in.cloud_url));
  const std::string token(util::trim(in.token));
  const std::string host(util::trim(in.host_label));
  if (Status ok = validate_cloud_url(url); !ok.ok()) co_return Err(Error(ok.error().message()));
  if (token.empty()) co_return Err(Error("enrollment token is required"));
  auto ex = co_await boost::asio::this_coro::executor;
  auto client = cloud::new_cloud_client(ex, url, cloud_timeout);
  if (!client.ok()) co_return Err(Error("transport: " + client.error().full()));
  auto enroll = cloud::enroll_runner(*client, token, host);
  auto enrolled = co_await std::move(enroll);
  if (!enrolled.ok()) co_return Err(Error("enroll failed: " + enrolled.error().to_string()));
  const cloud::EnrollResponse& reply = *enrolled;
  auto dir = co_await write_runner_files(paths, reply, false);
  if (!dir.ok()) co_return Err(Error(dir.error().full()));

  config::Config fresh = config::new_config(url);
  fresh.runner.push_back(enrolled_runner(reply, *dir / "workspace"));
  // Locked, and never over a configuration another writer created since the
  // form opened: that one is kept and this registration reported as failed.
  auto saved = config::mutate_config_or_new(paths, url, [&](config::Config& c) -> Status {
    if (!c.runner.empty() || !c.workdir.empty())
      return Error("config.toml was created by another program meanwhile; it was left as it is");
    c = fresh;
    return {};
  });
  if (!saved.ok()) co_return Err(Error("writing config.toml: " + saved.error().full()));

  config::Credentials creds;
  creds.connection_id = reply.runner_id;
  creds.connection_name = reply.runner_name;
  creds.issued_at = util::Timestamp::from_system(std::chrono::system_clock::now());
  if (Status s = config::save_credentials(paths, creds); !s.ok())
    co_return Err(Error("writing credentials.toml: " + s.error().full()));

  auto backend = co_await service::make_service_backend(paths);
  if (!backend.ok()) co_return Err(Error("writing service unit: " + backend.error().full()));
  if (Status s = co_await (*backend)->install(); !s.ok())
    co_return Err(Error("writing service unit: " + s.error().full()));
  co_return *saved;
}

awaitable<void> registration_task(config::Paths paths, RegistrationInput in,
                                  TuiActionOptions options, tui::AppEventSender events) {
  auto config = co_await registration_steps(paths, std::move(in), options.cloud_timeout);
  if (!config.ok()) {
    events.post(tui::ev::RegistrationFailed{config.error().full()});
    co_return;
  }
  tui::ActionReport report = co_await reload_report(paths, options.reload_timing);
  events.post(tui::ev::RegistrationDone{std::move(report), std::move(*config)});
}

class TuiActionTasks : public tui::DaemonTasks {
 public:
  TuiActionTasks(async::Runtime& rt, TuiActionOptions options)
      : DaemonTasks(tui::ipc_daemon_client(rt),
                    [ex = rt.get_executor()](std::function<void()> work) {
                      boost::asio::post(ex, std::move(work));
                    }),
        rt_(rt),
        options_(options) {}

  void spawn_service_state_load(tui::App& app) override {
    rt_.spawn(service_state_task(app.data.paths, app.events));
  }
  void spawn_service_action(tui::App& app, bool start) override {
    rt_.spawn(service_action_task(app.data.paths, start, app.events));
  }
  void spawn_reload(tui::App& app) override {
    rt_.spawn(reload_task(app.data.paths, options_.reload_timing, app.events));
  }
  void spawn_runner_removal(tui::App& app, const std::string& name) override {
    rt_.spawn(removal_task(app.data.paths, name, options_.reload_timing, app.events));
  }
  void spawn_registration(tui::App& app) override {
    if (!app.data.register_form) return;
    const tui::RegisterForm& f = *app.data.register_form;
    RegistrationInput in{f.cloud_url.text, f.token.text, f.host_label.text};
    rt_.spawn(registration_task(app.data.paths, std::move(in), options_, app.events));
  }
  void spawn_add_runner(tui::App& app, const tui::ev::SubmitAddRunner& e) override {
    AddRunnerInput in{e.token, e.host_label, e.working_dir};
    rt_.spawn(add_runner_task(app.data.paths, std::move(in), options_, app.events));
  }

 private:
  async::Runtime& rt_;
  TuiActionOptions options_;
};

}  // namespace

std::shared_ptr<tui::TuiTasks> make_tui_action_tasks(async::Runtime& runtime,
                                                     TuiActionOptions options) {
  return std::make_shared<TuiActionTasks>(runtime, options);
}

}  // namespace korvel::cli
