// A run's ending is the one message the cloud must hear whatever happens:
// the terminal post (run_completed, run_failed or run_cancelled) waits in the
// run's pending record, with the run's events the cloud has not taken yet,
// until the cloud has taken it. A run that ends while the cloud is away (an
// outage, a disconnect on request, a daemon stop) thus reaches the cloud when
// it is back, with its trace before its ending, also after a restart.
//
//   Status s = co_await runner_out_send_ending(sender, unsent_events,
//   ClientMsg(RunCompleted{...}));
//   // delivered, or kept: the runner's reporter tries again after each
//   // session open and every kEndingRetry
//
// The record is the run's file in "<runner folder>/pending/runs" (the one its
// admission wrote), in the state "ending". Its posts keep their idempotency
// keys across every try and every restart, so the cloud sees one ending.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "state/outbound_sender.h"
#include "state/pending_records.h"
#include "util/async/mutex.h"
#include "util/async/watch.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

// "<runner folder>/pending/runs".
PendingRecords run_pending_records(const std::filesystem::path& runner_dir);
inline constexpr std::string_view kRunEnding = "ending";

// How often an ending the cloud did not take is sent again (besides after
// each session open).
inline constexpr std::chrono::seconds kEndingRetry{30};
// How long one try of an ending may take before the reporter takes it over:
// a cloud that is away must not keep the run (and its runner) from ending.
inline constexpr std::chrono::seconds kEndingTryLimit{10};
// The unsent events an ending keeps: the newest; the older are counted.
inline constexpr std::size_t kEndingEventsKept = 1024;

// Whether the message ends its run (run_completed, run_failed, run_cancelled).
bool is_run_ending(const cloud::ClientMsg& message);
// The run a run message names; none for other messages.
std::optional<util::Uuid> message_run_id(const cloud::ClientMsg& message);

struct RunEnding {
  util::Uuid run_id;
  cloud::RunnerOutbound ending;  // its id is the post's idempotency key
  util::Uuid events_key;
  std::vector<cloud::MirroredRunEvent> events;  // go out first, as one run_events
  std::uint64_t dropped_events = 0;             // older events the bound let go
};

// Blocking; small. The record replaces the run's admission record.
Status keep_run_ending(const std::filesystem::path& runner_dir, const RunEnding& ending);
// Blocking; none when the run has no ending record (or it cannot be read).
std::optional<RunEnding> load_run_ending(const std::filesystem::path& runner_dir,
                                         const util::Uuid& run_id);
// Blocking; the runs whose ending record waits for the cloud.
std::vector<util::Uuid> pending_run_endings(const std::filesystem::path& runner_dir);
// Blocking; the record goes, unless another ending has replaced it.
void forget_run_ending(const std::filesystem::path& runner_dir, const RunEnding& ending);

// One runner's endings that the cloud has not taken, and the one reporter
// that sends them again. Shared by the runner's senders (through their
// OutboundSender) and its runner loop.
class RunEndings {
 public:
  explicit RunEndings(std::filesystem::path runner_dir);
  const std::filesystem::path& runner_dir() const { return runner_dir_; }

  void add(const util::Uuid& run_id);
  void remove(const util::Uuid& run_id);
  bool contains(const util::Uuid& run_id) const;
  std::vector<util::Uuid> ids() const;
  bool empty() const;
  // One reporter at a time: true for the caller that is to start it.
  bool start_reporting();
  // The reporter ends only with nothing left: one added meanwhile keeps it.
  bool stop_reporting_if_done();
  void stop_reporting();
  // Cuts the reporter's wait short (a session opened, the run was asked for).
  void kick();
  async::WatchReceiver<std::uint64_t> kicks() const { return kicks_rx_; }
  // Held for one pass over the endings, so that two never post them at once.
  async::Mutex<int> pass_lock;

 private:
  const std::filesystem::path runner_dir_;
  mutable std::mutex m_;
  std::set<util::Uuid> ids_;
  bool reporting_ = false;
  async::WatchSender<std::uint64_t> kicks_tx_;
  async::WatchReceiver<std::uint64_t> kicks_rx_;
};

// Posts the ending's events and then the ending, each as it is recorded; the
// record is brought up to date after each post (a refused post is dropped,
// with a warning). Delivered: the cloud has the ending (or refused it), and
// the record is gone. Otherwise it waits for another try.
enum class EndingDelivery { Delivered, Pending };
boost::asio::awaitable<EndingDelivery> deliver_run_ending(OutboundSender sender, RunEnding ending);

// The run's ending with the events the run could not deliver: recorded, then
// delivered; what the cloud does not take now stays with the runner's
// reporter. Success once the cloud has it; the post's error otherwise (the
// ending is not lost then). A sender without a runner's endings (offline,
// tests) sends it as any other message.
boost::asio::awaitable<Status> runner_out_send_ending(OutboundSender sender,
                                                      std::vector<cloud::MirroredRunEvent> unsent,
                                                      cloud::ClientMsg ending);

// One pass: each ending of `endings` sent again (each try bounded by
// kEndingTryLimit); those the cloud took leave the set.
boost::asio::awaitable<void> deliver_pending_endings(std::shared_ptr<RunEndings> endings,
                                                     OutboundSender sender);

// Sends every ending of `endings` again, at once, after each kick and every
// kEndingRetry, until none is left. Between start_reporting and
// stop_reporting of `endings`.
boost::asio::awaitable<void> report_run_endings(std::shared_ptr<RunEndings> endings,
                                                OutboundSender sender);

}  // namespace korvel::state
