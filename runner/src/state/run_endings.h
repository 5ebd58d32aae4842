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
// admission wrote), in the state "ending", written the moment the run's
// outcome is known. Its posts keep their idempotency keys across every try and
// every restart (the ending's key follows from the run's id, so an ending
// rebuilt from the history after its record was lost is the same post), and
// the cloud sees one ending. An ending the disk refuses stays in memory until
// the cloud has taken it; a record that cannot be read is moved aside with a
// warning and the ending rebuilt (RunEndings::rebuild).
#pragma once

#include <atomic>
#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/client_msg.h"
#include "cloud/outbound.h"
#include "state/outbound_sender.h"
#include "state/pending_records.h"
#include "state/shared_state.h"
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
// The endings the cloud took that a runner remembers, for redeliveries.
inline constexpr std::size_t kEndingsTakenKept = 64;

// Whether the message ends its run (run_completed, run_failed, run_cancelled).
bool is_run_ending(const cloud::ClientMsg& message);
// The run a run message names; none for other messages.
std::optional<util::Uuid> message_run_id(const cloud::ClientMsg& message);

// The idempotency key of a run's ending: the same for every try, every
// restart and every rebuild of it.
util::Uuid run_ending_key(const util::Uuid& run_id);

struct RunEnding {
  util::Uuid run_id;
  // The run's posts the cloud has not had that must come before its events
  // (an accept or a run_started held while the link was paused, a
  // run_started whose own tries gave out), each with its key.
  std::vector<cloud::RunnerOutbound> lead;
  cloud::RunnerOutbound ending;  // its id is the post's idempotency key
  util::Uuid events_key;
  std::vector<cloud::MirroredRunEvent> events;  // go out first, as one run_events
  std::uint64_t dropped_events = 0;             // older events the bound let go
  // Set when the events were copied from the run's mirror while it still
  // held them: those numbered above this are that copy, brought up to date
  // from the mirror (with_unsent) until the ending is sent; those at or below
  // it are the record's own (posts the paused link held).
  std::optional<std::int64_t> mirror_after;
  // The first and last numbers of a batch the mirror posted without the
  // cloud's confirming it (its reply lost or late): those events go again as
  // that very batch, under its key, apart from the others.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> posted_batch;
};

// The record's events with the mirror's `unsent` (its events the cloud has
// not taken, in order): the record's own, then the mirror's, each event once,
// by its number. A copy of the mirror's that is gone from `unsent` was
// delivered meanwhile and is left out.
std::vector<cloud::MirroredRunEvent> with_unsent(const RunEnding& recorded,
                                                 std::vector<cloud::MirroredRunEvent> unsent);

// The run's recorded ending, its events brought up to date with the mirror's
// `unsent` while the ending waits to be sent (for a run_started still being
// tried): a stop meanwhile leaves the next daemon every event once. Nothing
// when no ending is recorded. Blocking.
void refresh_run_ending_events(const OutboundSender& sender, const util::Uuid& run_id,
                               std::vector<cloud::MirroredRunEvent> unsent);

// A fresh ending of the run with its key (run_ending_key).
RunEnding make_run_ending(const util::Uuid& run_id, cloud::ClientMsg ending);

// Blocking; small. The record replaces the run's admission record.
Status keep_run_ending(const std::filesystem::path& runner_dir, const RunEnding& ending);
// Blocking; none when the run has no ending record (or it cannot be read).
std::optional<RunEnding> load_run_ending(const std::filesystem::path& runner_dir,
                                         const util::Uuid& run_id);
// What the run's file in the pending folder says of its ending.
struct RunEndingRead {
  enum class Kind { None, Ending, Damaged };
  Kind kind = Kind::None;
  std::optional<RunEnding> ending;  // Ending only
};
// Blocking. Damaged: the file is there but is no record (cut short, not
// JSON), or a record in the state "ending" that says no ending this
// runner knows (an unknown reason or message).
RunEndingRead read_run_ending(const std::filesystem::path& runner_dir, const util::Uuid& run_id);
// Moves a damaged record aside ("<id>.json.damaged", replacing an older
// one), with one warning naming the file. Blocking.
void set_aside_run_ending(const std::filesystem::path& runner_dir, const util::Uuid& run_id);
// Blocking; the runs whose ending record waits for the cloud, with those
// whose record is damaged (each set aside, with its warning): their endings
// are rebuilt.
std::vector<util::Uuid> pending_run_endings(const std::filesystem::path& runner_dir);
// Blocking and read-only: every run with a file in the pending folder (an
// ending the cloud has not taken, a lost run's report, a run admitted and not
// ended, a record that cannot be read): the runs the cloud has not had the
// last word on, which a removal of the folder would leave shown as running.
std::vector<util::Uuid> runs_not_confirmed(const std::filesystem::path& runner_dir);
// Blocking; the record goes, unless another ending has replaced it.
void forget_run_ending(const std::filesystem::path& runner_dir, const RunEnding& ending);

// One runner's endings that the cloud has not taken, and the one reporter
// that sends them again. Shared by the runner's senders (through their
// OutboundSender) and its runner loop.
class RunEndings {
 public:
  explicit RunEndings(std::filesystem::path runner_dir);
  const std::filesystem::path& runner_dir() const { return runner_dir_; }

  // The ending of a run whose record is lost or damaged, rebuilt from what
  // else the runner's folder says of the run (its history, the runs index);
  // none when nothing says the run ended. Set by the daemon (the history is
  // the run library's); blocking.
  std::function<std::optional<RunEnding>(const util::Uuid&)> rebuild;
  // Where the runner's status shows the endings the cloud refused; set by
  // the daemon with the runner's record.
  std::shared_ptr<StateRecord> status;

  // The run's ending waits for the reporter.
  void add(const util::Uuid& run_id);
  // Keeps the run's ending in memory, whether or not the disk took it: the
  // freshest copy, and the only one when the disk refused it. Not given to
  // the reporter by this (the run still posts it itself).
  void keep(const RunEnding& ending);
  // The copy kept in memory.
  std::optional<RunEnding> find(const util::Uuid& run_id) const;
  // A post of the run went out by itself: the copy no longer leads with it.
  void lead_delivered(const util::Uuid& run_id, const util::Uuid& key);
  // The ending leaves the reporter and the memory.
  void remove(const util::Uuid& run_id);
  // The cloud has taken the ending (or refused it): removed, and kept among
  // the last kEndingsTakenKept taken.
  void took(const RunEnding& ending);
  // The ending as the cloud took it (without the posts that led it): the
  // cloud that hands the run out again gets that very post again, since its
  // key names that body, never one rebuilt from the history.
  std::optional<RunEnding> taken(const util::Uuid& run_id) const;
  // Waits for the reporter.
  bool contains(const util::Uuid& run_id) const;
  // The cloud refused the run's ending for good, answering `why`: shown in
  // the runner's status (the last kEndingsTakenKept).
  void refused(const util::Uuid& run_id, std::string why);
  // True the first time the disk refuses the run's record: said once.
  bool first_disk_refusal(const util::Uuid& run_id);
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
  // The runner is being removed: its removal delivers what is pending or
  // names it, so an ending that is not taken now is not said to go again.
  void set_removing() { removing_.store(true); }
  bool removing() const { return removing_.load(); }
  // Held for one pass over the endings, so that two never post them at once.
  async::Mutex<int> pass_lock;

 private:
  const std::filesystem::path runner_dir_;
  mutable std::mutex m_;
  std::set<util::Uuid> ids_;
  std::map<util::Uuid, RunEnding> kept_;
  std::deque<RunEnding> taken_;  // the newest last
  std::deque<ipc::RefusedEnding> refusals_;  // the newest last
  std::set<util::Uuid> refused_;
  bool reporting_ = false;
  std::atomic<bool> removing_{false};
  async::WatchSender<std::uint64_t> kicks_tx_;
  async::WatchReceiver<std::uint64_t> kicks_rx_;
};

// The run's ending, kept (on disk, and in memory with `endings`) the moment
// the run's outcome is known, before it is posted, with the posts in `lead`
// (a run_started still on its way) that must go first, the events it carries
// (a copy of the mirror's unsent ones) and what the paused link holds for the
// run. Its later post (runner_out_send_ending) reuses it.
// A record the disk refuses is said once, naming its file. Nothing for a
// sender without endings. Blocking.
void record_run_ending_now(const OutboundSender& sender, RunEnding ending);

// Posts the ending's lead, its events and then the ending, each as it is recorded; the
// record is brought up to date after each post (a post the cloud refused for
// good, cloud::is_final_refusal, is dropped with a warning). Delivered: the
// cloud has the ending; Refused: the cloud said its last word against it
// (logged, and kept among the runner's refusals); the record is gone after
// either. Pending: any other answer, or none; it waits for another try.
enum class EndingDelivery { Delivered, Refused, Pending };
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
