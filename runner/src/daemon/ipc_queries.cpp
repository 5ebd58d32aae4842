#include "daemon/ipc_queries.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <utility>

#include "ipc/handler_support.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::daemon {

namespace log = util::log;

namespace {

constexpr std::string_view kQueriesTarget = "korvel::ipc::server";

async::awaitable<Result<run::RunsIndex>> load_index(const QueryRunner& runner) {
  auto load = [dir = runner.data_dir] { return run::load_runs_index(dir); };
  co_return co_await async::spawn_blocking(load);
}

void warn_skipped_index(const QueryRunner& runner, const Error& error) {
  log::warn(kQueriesTarget,
            fmt::format("skipping the runs of runner {}: {}", runner.name, error.full()));
}

// The entry as the pipe sends it: its JSON object, members in byte order.
nlohmann::json entry_value(const run::HistoryEntry& entry) {
  return nlohmann::json::parse(run::serialize_history_entry(entry), nullptr, false);
}

}  // namespace

async::awaitable<Result<std::vector<ipc::RunSummary>>> list_runs(
    std::vector<QueryRunner> candidates, bool named, std::uint64_t limit) {
  std::vector<ipc::RunSummary> combined;
  const auto per_runner = static_cast<std::size_t>(
      std::min<std::uint64_t>(limit, std::numeric_limits<std::size_t>::max()));
  for (const auto& runner : candidates) {
    auto index = co_await load_index(runner);
    if (!index.ok()) {
      if (named) co_return Err(std::move(index).error());
      warn_skipped_index(runner, index.error());
      continue;
    }
    for (auto& summary : run::list_run_summaries(*index, per_runner)) {
      combined.push_back(std::move(summary));
    }
  }
  co_return ipc::newest_runs(std::move(combined), limit);
}

async::awaitable<Result<ipc::RunDetail>> get_run(std::vector<QueryRunner> candidates, bool named,
                                                 util::Uuid run_id) {
  std::optional<Error> unreadable;
  for (const auto& runner : candidates) {
    auto index = co_await load_index(runner);
    if (!index.ok()) {
      if (named) co_return Err(std::move(index).error());
      warn_skipped_index(runner, index.error());
      if (!unreadable) unreadable = index.error();
      continue;
    }
    auto found = index->runs.find(run_id);
    if (found == index->runs.end()) continue;

    ipc::RunDetail detail;
    detail.summary = found->second;
    const auto path = run::run_history_path(runner.data_dir, run_id);
    CO_TRY_ASSIGN(auto entries, co_await run::read_run_history(path));
    ipc::HistoryBudget budget;
    for (const auto& entry : entries) budget.add(entry_value(entry));
    if (budget.dropped() > 0) {
      log::warn(
          kQueriesTarget,
          fmt::format("run {} has more history than one reply holds; sending {} of {} entries",
                      run_id.to_string(), entries.size() - budget.dropped(), entries.size()));
    }
    detail.events = budget.take();
    co_return detail;
  }
  // A run that may sit in an index that could not be read is not reported
  // as missing.
  if (unreadable) co_return Err(std::move(*unreadable));
  co_return Err(Error("run not found"));
}

async::awaitable<std::vector<ipc::ApprovalRecord>> list_approvals(
    std::vector<QueryRunner> candidates) {
  std::vector<ipc::ApprovalRecord> all;
  for (const auto& runner : candidates) {
    if (!runner.router) continue;
    auto pending = co_await runner.router->list_pending_approvals();
    for (auto& record : pending) all.push_back(std::move(record));
  }
  co_return all;
}

async::awaitable<Status> decide_approval(std::vector<QueryRunner> candidates,
                                         std::string approval_id, ipc::ApprovalDecision decision) {
  for (const auto& runner : candidates) {
    if (!runner.router) continue;
    auto resolved = co_await runner.router->resolve_local_decision(approval_id, decision);
    if (resolved) co_return Status{};
  }
  co_return Err(Error("approval not found or already resolved"));
}

}  // namespace korvel::daemon
