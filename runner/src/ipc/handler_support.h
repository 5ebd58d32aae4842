// The parts of the request handlers that need only the configuration and the
// pipe's records: choosing the runners a request addresses, merging run
// lists, checking a runner activation against the daemon's identity, and
// keeping a run's history within one reply line. The daemon's handlers
// (daemon/) put them together with its live state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "ipc/run_summary.h"
#include "platform/local_socket.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::ipc {

// "no runner named {}; configured: [{}]": the registered names sorted in byte
// order and joined with ", ".
Error no_runner_named(std::string_view name, std::vector<std::string> registered);

// The handle whose `name` equals `name` exactly (letter case counts).
template <typename Handle>
Result<Handle> select_target_runner(const std::vector<Handle>& handles, std::string_view name) {
  for (const auto& h : handles) {
    if (h.name == name) return h;
  }
  std::vector<std::string> names;
  for (const auto& h : handles) names.push_back(h.name);
  return Err(no_runner_named(name, std::move(names)));
}

// The runners a query addresses: the named one, or every registered one.
template <typename Handle>
Result<std::vector<Handle>> candidate_runners(std::vector<Handle> handles,
                                              const std::optional<std::string>& name) {
  if (!name) return handles;
  auto one = select_target_runner(handles, *name);
  if (!one.ok()) return Err(std::move(one).error());
  return std::vector<Handle>{std::move(one).value()};
}

// runs_list's default limit.
inline constexpr std::uint64_t kDefaultRunsLimit = 100;

// Newest `started_at` first (a stable sort: equal times keep their order),
// cut to `limit`.
std::vector<RunSummary> newest_runs(std::vector<RunSummary> runs, std::uint64_t limit);

// The cloud, machine and credential the daemon runs its runners under.
struct DaemonIdentity {
  std::string cloud_url;
  std::optional<util::Uuid> dev_machine_id;
  std::optional<std::string> cli_token;  // none without a [cli] table or token

  static DaemonIdentity of(const config::Config& config);
  bool operator==(const DaemonIdentity&) const = default;
};

// The steps of runner_activate_local before the hot add, on the freshly
// loaded file: validation ("invalid config: {}"), the identity the daemon
// started with ("daemon identity changed; restart before activating a
// runner"), and the first [[runner]] block of that exact name ("no configured
// runner named {}").
Result<config::RunnerConfig> runner_to_activate(const config::Config& loaded,
                                                const DaemonIdentity& started,
                                                std::string_view name);

// Collects a run's history entries for a "run" reply while the reply still
// fits in one line of the pipe: once the entries would pass `budget` bytes of
// compact JSON, later ones are counted but not kept.
class HistoryBudget {
 public:
  // Room is left for the envelope and the summary.
  static constexpr std::size_t kDefaultBudget = platform::kDefaultMaxLine - 64 * 1024;

  explicit HistoryBudget(std::size_t budget = kDefaultBudget) : budget_(budget) {}

  // False once the budget is spent (the entry is then dropped).
  bool add(nlohmann::json entry);
  std::vector<nlohmann::json> take() { return std::move(kept_); }
  std::size_t dropped() const { return dropped_; }

 private:
  std::size_t budget_;
  std::size_t used_ = 2;  // "[]"
  std::size_t dropped_ = 0;
  std::vector<nlohmann::json> kept_;
};

}  // namespace korvel::ipc
