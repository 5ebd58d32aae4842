// One run's trace for the cloud: agent events numbered per run, low-signal
// ones (stream fragments, status pings, tool results) folded into one compact
// event, buffered and sent as `run_events` batches. A failed send keeps the
// events, with their numbers, for the next attempt; it never fails the run.
//
// Owned by the run's task alone: no lock. The task flushes when a push
// reports the buffer full (32), when the flush deadline passes (one second
// after the first buffered event), and with mirror_run_events before every
// message that changes the run's course. The first two run in a task of their
// own beside the agent's reader (flush_in_background), and after a failed
// flush only the deadline starts the next attempt: a full buffer then asks
// for none, so an agent's events never wait on a cloud that fails or hangs. The buffer holds
// at most kMirrorBufferLimit events; past it, events are counted into the
// compaction summary (which names their kinds) instead of held one by one.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cloud/client_msg.h"
#include "util/async/clock.h"
#include "util/async/notify.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::run {

inline constexpr std::size_t kMirrorBatchEvents = 32;
inline constexpr std::int64_t kMirrorMaxSeq = 2147483647;
inline constexpr std::chrono::seconds kMirrorFlushDelay{1};
inline constexpr std::chrono::seconds kMirrorSendLimit{5};
inline constexpr std::chrono::milliseconds kMirrorRetryPause{250};
inline constexpr int kMirrorAttempts = 3;
inline constexpr std::size_t kMirrorBufferLimit = 1024;

// Delivers one message to the cloud (the runner's outbound link); an error
// when the delivery failed.
using OutboundSend = std::function<boost::asio::awaitable<Status>(cloud::ClientMsg)>;
// Delivers a run's ending after the run's events the cloud has not taken.
using EndingSend = std::function<boost::asio::awaitable<Status>(
    std::vector<cloud::MirroredRunEvent>, cloud::ClientMsg)>;

class RunEventMirror : public std::enable_shared_from_this<RunEventMirror> {
 public:
  explicit RunEventMirror(util::Uuid run_id);

  const util::Uuid& run_id() const { return run_id_; }
  const std::vector<cloud::MirroredRunEvent>& buffer() const { return buffer_; }
  std::optional<async::TimePoint> flush_deadline() const { return flush_deadline_; }
  std::int64_t last_seq() const { return last_seq_; }

  // Appends one event; true when the buffer now holds 32 or more and no
  // failed flush waits for its retry. Past the last sequence number events
  // are dropped (one warning per run).
  bool push_mirror_event(std::string kind, nlohmann::json payload);
  // The pending compaction as one "agent/stream_activity" event, if any.
  bool emit_compacted_events();
  bool push_mirror_event_after_compaction(std::string kind, nlohmann::json payload);
  // The per-event entry: low-signal kinds are counted, others mirrored with
  // their summary. True when a flush is due.
  bool mirror_agent_event(std::string_view kind, std::string_view summary);
  // An assistant message with its text.
  bool mirror_agent_message(std::string text);

  // At the run's end: the pending compaction and the buffer, which the
  // run's ending then carries.
  std::vector<cloud::MirroredRunEvent> take_unsent();
  // For the flush: takes the buffer, puts a taken batch back in front. A
  // batch put back (its post failed, timed out or lost its reply, and may
  // still land) is what the next take hands out, alone and as it was: the
  // same post again, under the same key (state::run_events_key), never part
  // of a larger batch the cloud would take a second time.
  std::vector<cloud::MirroredRunEvent> take_buffer();
  void put_back(std::vector<cloud::MirroredRunEvent> batch);
  // The first and last numbers of the batch a post has carried that the
  // cloud has not confirmed (one out, or one put back): none without one.
  std::optional<std::pair<std::uint32_t, std::uint32_t>> posted_batch() const;
  void batch_delivered();
  // Held here or in a flush's batch: what the bound counts.
  std::size_t held() const { return buffer_.size() + in_flight_.size(); }
  // A copy of every event the cloud has not taken yet (a flush's batch still
  // out, then the buffer, the pending compaction made one first), in order:
  // what a run's ending recorded now must carry, since a stop may come before
  // the flush ends.
  std::vector<cloud::MirroredRunEvent> unsent_copy();
  // The sequence number of the last event a flush delivered (0 for none).
  // Delivered batches are always the oldest events: what a copy held above
  // this number and is gone from the mirror since was delivered.
  std::int64_t delivered_through() const { return delivered_through_; }
  void clear_flush_deadline() {
    flush_deadline_.reset();
    retry_pending_ = false;
  }
  void retry_flush_later();
  bool retry_pending() const { return retry_pending_; }
  // After a delivered batch: events queued meanwhile are due a second on.
  void rearm_if_waiting();

  // The flush running beside the reader, if any (flush_in_background).
  struct BackgroundFlush {
    async::Event done;
    bool delivered = false;
  };
  std::shared_ptr<BackgroundFlush>& background_flush() { return background_; }
  bool background_flush_running() const { return background_ && !background_->done.is_set(); }

  // Replaces the last sequence number (tests of the exhaustion rule).
  void set_last_seq_for_test(std::int64_t seq) { last_seq_ = seq; }

 private:
  struct Compaction {
    std::optional<std::string> first_kind;
    std::optional<std::string> last_kind;
    std::uint64_t event_count = 0;
    std::map<std::string, std::uint64_t> kind_counts;
  };

  void arm_deadline();
  void warn_sequence_exhausted();
  void count_compacted(std::string_view kind);

  util::Uuid run_id_;
  std::vector<cloud::MirroredRunEvent> buffer_;
  std::int64_t last_seq_ = 0;
  bool exhaustion_warned_ = false;
  bool retry_pending_ = false;
  std::vector<cloud::MirroredRunEvent> in_flight_;  // taken by a flush not ended yet
  std::size_t put_back_ = 0;                        // the buffer's first events: a batch put back
  std::int64_t delivered_through_ = 0;
  Compaction pending_;
  std::optional<async::TimePoint> flush_deadline_;
  std::shared_ptr<BackgroundFlush> background_;
};

// True for the kinds that are counted instead of mirrored one by one.
bool is_low_signal_kind(std::string_view kind);

// Sends everything buffered (the pending compaction first) as one
// `run_events`, within 5 seconds. True when nothing was left or it was
// delivered; false (events kept, deadline one second on) otherwise.
boost::asio::awaitable<bool> flush_mirrored_events(RunEventMirror& mirror,
                                                   const OutboundSend& send);
// Starts flush_mirrored_events in a task of its own on the caller's executor,
// unless one runs already; the mirror must be owned by a shared_ptr (one
// that is not is flushed inline).
boost::asio::awaitable<void> flush_in_background(RunEventMirror& mirror, const OutboundSend& send);
// Waits for the background flush, if one runs; true when none ran or it
// delivered its batch.
boost::asio::awaitable<bool> settle_background_flush(RunEventMirror& mirror);
// Up to three flushes, 250 ms apart, after the background flush has ended
// (events leave in sequence order).
boost::asio::awaitable<bool> mirror_run_events(RunEventMirror& mirror, const OutboundSend& send);

}  // namespace korvel::run
