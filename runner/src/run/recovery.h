// The runs a daemon lost (killed mid-run): closed at the next start, in the
// runner's own record at once, and with the cloud once the runner's session
// is open, unless the cloud hands the run out again then.
#pragma once

#include <sys/types.h>

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "state/outbound_sender.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::run {

// The footer's error of an attempt its daemon did not live to end.
inline constexpr std::string_view kLostRunDetail =
    "the daemon stopped during the run; closed when it started again";
// After the session opens, how long a lost run waits to be handed out again
// (the open's redelivery comes right behind its welcome).
inline constexpr std::chrono::seconds kRedeliverySettle{2};

// The lost runs of one runner not yet reported to the cloud.
class LostRuns {
 public:
  explicit LostRuns(std::vector<util::Uuid> ids) : ids_(ids.begin(), ids.end()) {}
  // The cloud handed the run out again: it runs, and is not reported.
  void claim(const util::Uuid& run_id);
  std::vector<util::Uuid> take_all();
  bool empty() const;

 private:
  mutable std::mutex m_;
  std::set<util::Uuid> ids_;
};

// A run in the runner's own folder has no desk, so no lock file to name its
// agent: the run records the agent's process group (and its leader's start
// time) in the runner folder while it lasts, so that a daemon killed mid-run
// leaves nothing running once the next one starts. "run_agent.json".
std::filesystem::path run_agent_record_path(const std::filesystem::path& runner_dir);
// Written when the agent has started (it leads its own process group).
// Blocking; small.
Status record_run_agent(const std::filesystem::path& runner_dir, const util::Uuid& run_id,
                        pid_t agent_pid);
// Removed when the run has stopped its agent; a record of another run is kept.
void forget_run_agent(const std::filesystem::path& runner_dir, const util::Uuid& run_id);

// For every run of the runner folder whose history has no ending (no footer,
// no "cancelled" line) and that the runs index does not hold: appends the
// footer ("failed", kLostRunDetail) on a line of its own and records the run
// in the index as failed. First stops the agent group a run in the runner's
// own folder recorded, if it still runs. The runs it closed. Blocking.
std::vector<util::Uuid> close_lost_runs(const std::filesystem::path& runner_dir);

// Waits kRedeliverySettle, then sends run_failed (daemon_restart) for each
// lost run nobody claimed. Failures are logged.
boost::asio::awaitable<void> report_lost_runs(std::shared_ptr<LostRuns> lost,
                                              state::OutboundSender outbound);

}  // namespace korvel::run
