/*
 * Turns a run's agent events into numbered entries and posts them to the cloud in batches. The
 * mirror calls either count an event into the pending compaction or push it to `buffer_`. A flush
 * first turns the compaction into an event, moves a batch from `buffer_` to `in_flight_` and posts
 * it. Success drops that batch, while failure returns it to the front of the buffer with its
 * numbers unchanged. The reader and a background flush share this state without a lock, so they
 * must run on one strand.
 */
#include "run/event_mirror.h"

#include <array>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <utility>

#include "util/async/async.h"
#include "util/async/timeout.h"
#include "util/log.h"

namespace korvel::run {
namespace {

constexpr std::string_view kMirrorTarget = "korvel::daemon::mirror";

}  // namespace

// Matching is case-sensitive: a prefix test, then suffix tests, then exact equality with the
// table. So "item/agentMessage/delta" is caught by its suffix, while "system/status/x" would be
// mirrored with its summary.
bool is_low_signal_kind(std::string_view kind) {
  static constexpr std::array<std::string_view, 6> kLowSignal = {
      "unknown",           "system/status",       "user/toolResult",
      "assistant/message", "system/task_updated", "system/task_progress"};
  if (kind.starts_with("stream_event/")) return true;
  // The app server streams every text, reasoning and output fragment as a
  // notification of its own ("item/agentMessage/delta",
  // "item/reasoning/summaryTextDelta", "codex/event/agent_message_delta"):
  // most of a short answer's events. The completed item carries the whole.
  if (kind.ends_with("/delta") || kind.ends_with("Delta") || kind.ends_with("_delta")) return true;
  for (std::string_view k : kLowSignal) {
    if (kind == k) return true;
  }
  return false;
}

RunEventMirror::RunEventMirror(util::Uuid run_id) : run_id_(run_id) {
  buffer_.reserve(kMirrorBatchEvents);
}

// Keeps a deadline already set, so a steady stream of events cannot keep pushing the flush back.
void RunEventMirror::arm_deadline() {
  if (!flush_deadline_) flush_deadline_ = async::now() + kMirrorFlushDelay;
}

// Overwrites the deadline, unlike arm_deadline, so the delay counts from the failure. Until
// clear_flush_deadline resets `retry_pending_`, push_mirror_event returns false even with 32 or
// more events buffered.
void RunEventMirror::retry_flush_later() {
  flush_deadline_ = async::now() + kMirrorFlushDelay;
  retry_pending_ = true;
}

void RunEventMirror::rearm_if_waiting() {
  if (!buffer_.empty() || pending_.event_count != 0) arm_deadline();
}

void RunEventMirror::warn_sequence_exhausted() {
  if (exhaustion_warned_) return;
  exhaustion_warned_ = true;
  util::log::warn(kMirrorTarget,
                  "agent run event sequence exhausted; dropping further mirrored events",
                  {{"run_id", run_id_}, {"max_seq", kMirrorMaxSeq}});
}

// The first event gets number 1, since `last_seq_` starts at 0 and is raised before use. The bound
// check comes first, which keeps the cast to 32 bits lossless.
bool RunEventMirror::push_mirror_event(std::string kind, nlohmann::json payload) {
  if (last_seq_ >= kMirrorMaxSeq) {
    warn_sequence_exhausted();
    return false;
  }
  arm_deadline();
  ++last_seq_;
  cloud::MirroredRunEvent ev;
  ev.seq = static_cast<std::uint32_t>(last_seq_);
  ev.kind = std::move(kind);
  ev.payload = std::move(payload);
  buffer_.push_back(std::move(ev));
  return buffer_.size() >= kMirrorBatchEvents && !retry_pending_;
}

// Uses no sequence number; the whole group takes one when it is emitted. Arming the deadline here
// lets a run that produces only low-signal events still be flushed.
void RunEventMirror::count_compacted(std::string_view kind) {
  arm_deadline();
  if (pending_.event_count == 0) pending_.first_kind = std::string(kind);
  pending_.last_kind = std::string(kind);
  // Stops at the maximum instead of wrapping to 0, which would read as no pending compaction.
  if (pending_.event_count != UINT64_MAX) ++pending_.event_count;
  ++pending_.kind_counts[std::string(kind)];
}

bool RunEventMirror::emit_compacted_events() {
  if (pending_.event_count == 0 || last_seq_ >= kMirrorMaxSeq) return false;
  // Empties `pending_` in the same step, so the next low-signal event starts a new group with its
  // own first kind.
  Compaction c = std::exchange(pending_, Compaction{});
  nlohmann::json counts = nlohmann::json::object();
  for (const auto& [k, n] : c.kind_counts) counts[k] = n;
  nlohmann::json payload = {
      {"schema", "runner_event_compact_v1"},
      {"summary", fmt::format("{} low-signal agent {}", c.event_count,
                              c.event_count == 1 ? "event" : "events")},
      {"compacted", true},
      {"event_count", c.event_count},
      {"first_kind", c.first_kind.value_or("")},
      {"last_kind", c.last_kind.value_or("")},
      {"kind_counts", std::move(counts)},
  };
  return push_mirror_event("agent/stream_activity", std::move(payload));
}

bool RunEventMirror::push_mirror_event_after_compaction(std::string kind, nlohmann::json payload) {
  // The summary goes first because its events happened earlier: three status events and then a
  // mirrored one become numbers 1 and 2. Both calls run before the results are combined; a
  // short-circuit would skip the event whenever the summary filled the buffer.
  bool a = emit_compacted_events();
  bool b = push_mirror_event(std::move(kind), std::move(payload));
  return a || b;
}

bool RunEventMirror::mirror_agent_event(std::string_view kind, std::string_view summary) {
  // A buffer at its bound (the cloud has not taken a batch for a while)
  // counts what would overflow it rather than hold it.
  if (is_low_signal_kind(kind) || held() >= kMirrorBufferLimit) {
    // Once numbers run out a summary could no longer be emitted, so counting would only arm a
    // deadline for nothing.
    if (last_seq_ >= kMirrorMaxSeq) return false;
    count_compacted(kind);
    return false;
  }
  nlohmann::json payload = {{"schema", "runner_event_summary_v1"}, {"summary", summary}};
  return push_mirror_event_after_compaction(std::string(kind), std::move(payload));
}

bool RunEventMirror::mirror_agent_message(std::string text) {
  // At the bound the text is not kept, only a count under "agent/message". With 32 events in
  // flight, 992 buffered ones reach the bound of 1024.
  if (held() >= kMirrorBufferLimit) {
    if (last_seq_ < kMirrorMaxSeq) count_compacted("agent/message");
    return false;
  }
  nlohmann::json payload = {{"schema", "runner_agent_message_v1"}, {"text", std::move(text)}};
  return push_mirror_event_after_compaction("agent/message", std::move(payload));
}

std::vector<cloud::MirroredRunEvent> RunEventMirror::take_buffer() {
  std::vector<cloud::MirroredRunEvent> out;
  // With 32 events put back and 5 queued since, this hands out the 32 and leaves the 5. If nothing
  // was queued since, the whole buffer is that batch and the other branch takes it.
  if (put_back_ != 0 && put_back_ < buffer_.size()) {
    const auto cut = buffer_.begin() + static_cast<std::ptrdiff_t>(put_back_);
    out.assign(std::make_move_iterator(buffer_.begin()), std::make_move_iterator(cut));
    buffer_.erase(buffer_.begin(), cut);
  } else {
    out = std::move(buffer_);
    buffer_ = {};
    buffer_.reserve(kMirrorBatchEvents);
  }
  put_back_ = 0;
  // The copy keeps the batch visible to held, posted_batch and unsent_copy while its post is out.
  in_flight_ = out;
  return out;
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> RunEventMirror::posted_batch() const {
  if (!in_flight_.empty()) return std::pair{in_flight_.front().seq, in_flight_.back().seq};
  if (put_back_ != 0 && put_back_ <= buffer_.size()) {
    return std::pair{buffer_.front().seq, buffer_[put_back_ - 1].seq};
  }
  return std::nullopt;
}

// Clears `in_flight_` without returning it, unlike unsent_copy, so it expects no flush to be out.
std::vector<cloud::MirroredRunEvent> RunEventMirror::take_unsent() {
  emit_compacted_events();
  std::vector<cloud::MirroredRunEvent> out = std::move(buffer_);
  buffer_ = {};
  put_back_ = 0;
  in_flight_.clear();
  clear_flush_deadline();
  return out;
}

std::vector<cloud::MirroredRunEvent> RunEventMirror::unsent_copy() {
  // Changes the mirror although the result is a copy: the summary takes its number now and stays
  // buffered, so a later flush sends it under the same number.
  emit_compacted_events();
  std::vector<cloud::MirroredRunEvent> out = in_flight_;
  out.insert(out.end(), buffer_.begin(), buffer_.end());
  return out;
}

void RunEventMirror::batch_delivered() {
  if (!in_flight_.empty()) {
    delivered_through_ =
        std::max(delivered_through_, static_cast<std::int64_t>(in_flight_.back().seq));
  }
  in_flight_.clear();
}

void RunEventMirror::put_back(std::vector<cloud::MirroredRunEvent> batch) {
  in_flight_.clear();
  // Must be read before the newer events are appended: a batch of 32 with 3 queued behind it gives
  // a buffer of 35 and a mark of 32.
  put_back_ = batch.size();
  batch.insert(batch.end(), std::make_move_iterator(buffer_.begin()),
               std::make_move_iterator(buffer_.end()));
  buffer_ = std::move(batch);
}

boost::asio::awaitable<bool> flush_mirrored_events(RunEventMirror& mirror,
                                                   const OutboundSend& send) {
  mirror.emit_compacted_events();
  if (mirror.buffer().empty()) {
    mirror.clear_flush_deadline();
    co_return true;
  }
  // A batch put back goes alone, as it was; what came after it follows.
  bool again = mirror.posted_batch().has_value();
  // `again` is read before this call, which fills `in_flight_` and would make posted_batch report
  // every batch as posted before.
  std::vector<cloud::MirroredRunEvent> batch = mirror.take_buffer();
  std::size_t count = batch.size();
  // The message gets a copy, because the failure path still needs `batch` to put it back.
  cloud::ClientMsg::RunEvents msg{mirror.run_id(), batch};
  auto delivery = send(cloud::ClientMsg(std::move(msg)));
  auto result = co_await async::with_timeout(std::move(delivery), kMirrorSendLimit);
  if (result && result->ok()) {
    mirror.batch_delivered();
    // Goes one level deep at most: the mark and `in_flight_` are clear by now, so the nested call
    // finds `again` false.
    if (again && !mirror.buffer().empty()) co_return co_await flush_mirrored_events(mirror, send);
    // Must precede the rearm, since arm_deadline would leave the old deadline in place.
    mirror.clear_flush_deadline();
    mirror.rearm_if_waiting();  // queued while a background flush was out
    co_return true;
  }
  mirror.put_back(std::move(batch));
  mirror.retry_flush_later();
  if (!result) {
    util::log::warn(kMirrorTarget, "timed out mirroring agent run events",
                    {{"run_id", mirror.run_id()},
                     {"count", count},
                     {"timeout_ms", std::chrono::milliseconds(kMirrorSendLimit).count()}});
  } else {
    util::log::warn(kMirrorTarget, "failed to mirror agent run events",
                    {{"run_id", mirror.run_id()}, {"count", count}, {"error", result->error()}});
  }
  co_return false;
}

boost::asio::awaitable<void> flush_in_background(RunEventMirror& mirror, const OutboundSend& send) {
  if (mirror.background_flush_running()) co_return;
  std::shared_ptr<RunEventMirror> owned = mirror.weak_from_this().lock();
  if (!owned) {
    (void)co_await flush_mirrored_events(mirror, send);
    co_return;
  }
  auto ex = co_await boost::asio::this_coro::executor;
  auto flight = std::make_shared<RunEventMirror::BackgroundFlush>();
  // Stored before the task is spawned, so the next caller already sees a flush running and starts
  // no second one.
  mirror.background_flush() = flight;
  // On the caller's own strand (not a task of the runtime's, which would run
  // on another worker), so it and the reader never touch the mirror at once;
  // it keeps the mirror alive.
  auto flush = [](std::shared_ptr<RunEventMirror> m, OutboundSend s,
                  std::shared_ptr<RunEventMirror::BackgroundFlush> f) -> async::awaitable<void> {
    try {
      f->delivered = co_await flush_mirrored_events(*m, s);
    } catch (...) {
      f->delivered = false;  // the events were put back or stay in the mirror
    }
    // Set on the exception path too; otherwise settle_background_flush would wait forever.
    f->done.set();
  };
  // The lambda captures nothing: its parameters live in the coroutine's frame, which outlasts both
  // the lambda and the caller's `send`.
  auto body = flush(std::move(owned), send, std::move(flight));
  boost::asio::co_spawn(ex, std::move(body), [](std::exception_ptr) {});
}

boost::asio::awaitable<bool> settle_background_flush(RunEventMirror& mirror) {
  std::shared_ptr<RunEventMirror::BackgroundFlush> flight = mirror.background_flush();
  if (!flight) co_return true;
  co_await flight->done.wait();
  // Another flush may have been stored during the wait, and its record must stay. Once the slot is
  // cleared, a second call returns true even if this flush failed.
  if (mirror.background_flush() == flight) mirror.background_flush().reset();
  co_return flight->delivered;
}

boost::asio::awaitable<bool> mirror_run_events(RunEventMirror& mirror, const OutboundSend& send) {
  (void)co_await settle_background_flush(mirror);
  // The background result is ignored because a failed batch is back in the buffer and goes out
  // with the first try. The pause follows the first and second failures, not the third.
  for (int attempt = 1;; ++attempt) {
    if (co_await flush_mirrored_events(mirror, send)) co_return true;
    if (attempt == kMirrorAttempts) co_return false;
    co_await async::sleep_for(kMirrorRetryPause);
  }
}

}  // namespace korvel::run
