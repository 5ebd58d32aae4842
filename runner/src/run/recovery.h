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
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "state/outbound_sender.h"
#include "state/pending_records.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::run {

// The footer's error of an attempt its daemon did not live to end.
inline constexpr std::string_view kLostRunDetail =
    "the daemon stopped during the run; closed when it started again";
// After the session opens, how long a lost run waits to be handed out again
// (the open's redelivery comes right behind its welcome).
inline constexpr std::chrono::seconds kRedeliverySettle{2};

// How long a lost run's report that the cloud refused waits before it is
// sent again (besides at each welcome and each start).
inline constexpr std::chrono::seconds kLostRunRetry{30};

// "<runner folder>/pending/runs". Every admitted run has a record there from
// before its first side effect (the lease, a clone) until its task has ended;
// a run a daemon lost keeps one until the cloud has confirmed its report.
state::PendingRecords pending_runs(const std::filesystem::path& runner_dir);
inline constexpr std::string_view kRunAdmitted = "admitted";
inline constexpr std::string_view kRunLost = "lost";
// A lost run whose agent had completed: reported as completed.
inline constexpr std::string_view kRunLostCompleted = "lost_completed";

// The history's lifecycle line of a pooled run whose agent completed, written
// before the end-of-run salvage (detail: the done payload as JSON): a daemon
// stopped during that salvage, or its push, leaves the completion on record.
inline constexpr std::string_view kAgentCompletedState = "agent_completed";
// The lifecycle line recovery writes before such a run's completed footer.
inline constexpr std::string_view kInterruptedSalvageDetail =
    "the daemon stopped during the run's end-of-run salvage; the desk's work is salvaged again "
    "when its pool starts";

// A lost completed run's report: its done payload and when the agent ended.
struct LostCompletion {
  nlohmann::json done_payload;
  util::Timestamp ended_at;
};
// For a lost run recorded as completed, what its report carries, read from
// its history. Blocking; small.
std::optional<LostCompletion> lost_run_completion(const std::filesystem::path& runner_dir,
                                                  const util::Uuid& run_id);

// Written when the runner admits the run, before it starts, with the size of
// the run's history then (a rerun's holds its earlier attempts). Blocking; small.
Status record_admitted_run(const std::filesystem::path& runner_dir, const util::Uuid& run_id);
// The run's task has ended (and reported its ending itself): its record goes,
// unless it is a lost run's. Blocking; small.
void forget_admitted_run(const std::filesystem::path& runner_dir, const util::Uuid& run_id);

// The lost runs of one runner whose report the cloud has not confirmed.
class LostRuns {
 public:
  LostRuns(std::filesystem::path runner_dir, std::vector<util::Uuid> ids)
      : runner_dir_(std::move(runner_dir)), ids_(ids.begin(), ids.end()) {}
  // The cloud handed the run out again: it runs, and is not reported. False
  // when it is not one of these runs.
  bool claim(const util::Uuid& run_id);
  bool contains(const util::Uuid& run_id) const;
  std::vector<util::Uuid> take_all();
  // A report that did not go through: tried again later.
  void put_back(const util::Uuid& run_id);
  // The cloud confirmed the report: the record goes. Blocking; small.
  void reported(const util::Uuid& run_id);
  bool empty() const;
  const std::filesystem::path& runner_dir() const { return runner_dir_; }
  // One reporter at a time: true for the caller that is to start it.
  bool start_reporting();
  void stop_reporting();

 private:
  const std::filesystem::path runner_dir_;
  mutable std::mutex m_;
  std::set<util::Uuid> ids_;
  bool reporting_ = false;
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

// Closes the runs a killed daemon left open and names every lost run whose
// report is still pending. A run is open when the last attempt in its history
// (from its last header on; a redelivered run has one attempt per delivery)
// has no ending (no footer, no "cancelled" line), whatever the runs index says
// of an earlier attempt: the footer ("failed", kLostRunDetail) is appended on
// a line of its own and the index says failed. An admitted run whose history
// has not grown since its admission (the daemon died in the lease, the setup
// command or the clone, before the attempt's header) is a lost run too, even
// when the history ends with an earlier attempt's ending; one whose history
// grew and has its ending ended and is forgotten. An open attempt whose
// agent had completed (kAgentCompletedState) is closed as completed instead,
// and reported so (kRunLostCompleted). First stops the agent group a run in the runner's
// own folder recorded, if it still runs. Blocking.
std::vector<util::Uuid> close_lost_runs(const std::filesystem::path& runner_dir);

// Waits kRedeliverySettle, then sends run_failed (daemon_restart) for each
// lost run nobody claimed, and again every kLostRunRetry, the same report,
// for those the cloud did not answer or answered 5xx, until every one is
// confirmed (or claimed); one the cloud refuses (4xx) is dropped with a
// warning. Between start_reporting and stop_reporting of `lost`.
boost::asio::awaitable<void> report_lost_runs(std::shared_ptr<LostRuns> lost,
                                              state::OutboundSender outbound);

}  // namespace korvel::run
