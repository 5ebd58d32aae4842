// The runs a daemon lost (killed mid-run): closed at the next start, in the
// runner's own record at once, and with the cloud once the runner's session
// is open, unless the cloud hands the run out again then.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string_view>
#include <vector>

#include "state/outbound_sender.h"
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

// For every run of the runner folder whose history has no ending (no footer,
// no "cancelled" line) and that the runs index does not hold: appends the
// footer ("failed", kLostRunDetail) on a line of its own and records the run
// in the index as failed. The runs it closed. Blocking.
std::vector<util::Uuid> close_lost_runs(const std::filesystem::path& runner_dir);

// Waits kRedeliverySettle, then sends run_failed (daemon_restart) for each
// lost run nobody claimed. Failures are logged.
boost::asio::awaitable<void> report_lost_runs(std::shared_ptr<LostRuns> lost,
                                              state::OutboundSender outbound);

}  // namespace korvel::run
