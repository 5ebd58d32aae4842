#include "ipc/handler_support.h"

#include <fmt/format.h>

#include <algorithm>

#include "config/config_error.h"
#include "config/validate.h"

namespace korvel::ipc {

Error no_runner_named(std::string_view name, std::vector<std::string> registered) {
  std::sort(registered.begin(), registered.end());
  return Error::format("no runner named {}; configured: [{}]", name, fmt::join(registered, ", "));
}

std::vector<RunSummary> newest_runs(std::vector<RunSummary> runs, std::uint64_t limit) {
  std::stable_sort(runs.begin(), runs.end(), [](const RunSummary& a, const RunSummary& b) {
    return a.started_at > b.started_at;
  });
  if (runs.size() > limit) runs.resize(static_cast<std::size_t>(limit));
  return runs;
}

DaemonIdentity DaemonIdentity::of(const config::Config& config) {
  DaemonIdentity id{config.daemon.cloud_url, config.daemon.dev_machine_id, std::nullopt};
  if (config.cli) id.cli_token = config.cli->token;
  return id;
}

Result<config::RunnerConfig> runner_to_activate(const config::Config& loaded,
                                                const DaemonIdentity& started,
                                                std::string_view name) {
  if (auto violation = config::validate_config(loaded)) {
    return Err(config::invalid_config_error(*violation));
  }
  if (DaemonIdentity::of(loaded) != started) {
    return Err(Error("daemon identity changed; restart before activating a runner"));
  }
  for (const auto& runner : loaded.runner) {
    if (runner.name == name) return runner;
  }
  return Err(Error::format("no configured runner named {}", name));
}

bool HistoryBudget::add(nlohmann::json entry) {
  if (dropped_ == 0) {
    const std::size_t size =
        entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace).size() + 1;
    if (used_ + size <= budget_) {
      used_ += size;
      kept_.push_back(std::move(entry));
      return true;
    }
  }
  ++dropped_;
  return false;
}

}  // namespace korvel::ipc
