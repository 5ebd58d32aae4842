/*
 * Drives a RunEventMirror against a fake cloud and checks which events arrive, in which batches
 * and under which sequence numbers. A test typically queues events, runs a flush coroutine to its
 * end on the fixture's runtime, then reads what the fake recorded. The fake's fail and hang
 * switches are flipped between flushes to make posts fail or stall, and a manual clock makes
 * deadlines and pauses exact. The rule that recurs is that a batch once posted is posted again
 * unchanged until it is delivered, and events queued meanwhile follow under later numbers.
 */
#include "run/event_mirror.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "run/run_test_support.h"
#include "state/outbound_sender.h"
#include "util/log.h"

namespace korvel::run {
namespace {

using test::run_on;

// Records every batch; fails or hangs while told to.
struct FakeOutbound {
  // Holds a batch only once its post has succeeded, so it shows what the cloud took and in which
  // order.
  std::vector<cloud::ClientMsg::RunEvents> sent;
  std::vector<cloud::ClientMsg::RunEvents> tried;  // every post, delivered or not
  // Raised before the hang and the failure are looked at, so it counts posts begun, not posts
  // finished.
  int attempts = 0;
  bool fail = false;
  bool hang = false;
  async::Event never;  // what a hanging post waits for

  // The returned function keeps a pointer to this object, which must outlive every post. It looks
  // at hang first and reads fail only after the wait, so a test can turn a hanging post into a
  // failed one by setting fail and then the event. The message must hold RunEvents: the result of
  // get_if is used unchecked.
  OutboundSend sender() {
    return [this](cloud::ClientMsg msg) -> async::awaitable<Status> {
      ++attempts;
      tried.push_back(*msg.get_if<cloud::ClientMsg::RunEvents>());
      if (hang) co_await never.wait();
      if (fail) co_return Err(Error("cloud unreachable"));
      sent.push_back(*msg.get_if<cloud::ClientMsg::RunEvents>());
      co_return ok_status();
    };
  }
};

std::vector<std::uint32_t> seqs(const cloud::ClientMsg::RunEvents& batch) {
  std::vector<std::uint32_t> out;
  for (const auto& e : batch.events) out.push_back(e.seq);
  return out;
}

// Members are built in the order written: the clock has to exist before the scope that installs
// it, and both before the mirror, whose deadlines are measured on it.
class MirrorTest : public ::testing::Test {
 protected:
  async::Runtime rt{2};
  async::ManualClock clock;
  async::ScopedClock use_clock{clock};
  FakeOutbound cloud;
  RunEventMirror mirror{util::Uuid::new_v4()};
};

// With nothing buffered a flush counts as a success and makes no post at all.
TEST_F(MirrorTest, EmptyFlushSendsNothing) {
  EXPECT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  EXPECT_EQ(cloud.attempts, 0);
}

// Ten fragments are only counted until an event of another sort arrives. That event closes the
// count first, so the summary takes number 1 and the event itself number 2, which keeps the order
// in which things happened.
TEST_F(MirrorTest, LowSignalEventsCompactIntoOneEventInSequence) {
  for (int i = 0; i < 10; ++i) EXPECT_FALSE(mirror.mirror_agent_event("stream_event/delta", "x"));
  // Events that are merely counted still start the flush timer; otherwise a run that sent nothing
  // but fragments would have no deadline to report them by.
  EXPECT_TRUE(mirror.flush_deadline().has_value());
  EXPECT_FALSE(mirror.mirror_agent_event("run/completed", "run completed"));
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  ASSERT_EQ(cloud.sent.size(), 1u);
  const auto& ev = cloud.sent[0].events;
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0].seq, 1u);
  EXPECT_EQ(ev[0].kind, "agent/stream_activity");
  EXPECT_EQ(ev[0].payload, (nlohmann::json{{"schema", "runner_event_compact_v1"},
                                           {"summary", "10 low-signal agent events"},
                                           {"compacted", true},
                                           {"event_count", 10},
                                           {"first_kind", "stream_event/delta"},
                                           {"last_kind", "stream_event/delta"},
                                           {"kind_counts", {{"stream_event/delta", 10}}}}));
  EXPECT_EQ(ev[1].seq, 2u);
  EXPECT_EQ(ev[1].payload,
            (nlohmann::json{{"schema", "runner_event_summary_v1"}, {"summary", "run completed"}}));
  // The deadline goes away with the delivery, as nothing is left to send.
  EXPECT_FALSE(mirror.flush_deadline().has_value());
}

// No later event comes to close the count here, so the flush has to turn it into an event itself.
// A count of one also checks the singular wording.
TEST_F(MirrorTest, PendingCompactionAloneIsSentByAFlush) {
  mirror.mirror_agent_event("system/status", "s");
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  ASSERT_EQ(cloud.sent.size(), 1u);
  ASSERT_EQ(cloud.sent[0].events.size(), 1u);
  EXPECT_EQ(cloud.sent[0].events[0].payload["summary"], "1 low-signal agent event");
}

// The return value tells the caller that a flush is due: false for the first 31 buffered events,
// true with the 32nd.
TEST_F(MirrorTest, ThirtySecondEventMakesTheFlushDue) {
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(mirror.mirror_agent_event("turn/started", "t"));
  EXPECT_TRUE(mirror.mirror_agent_event("turn/started", "t"));
}

// A short answer of the Codex app server, as its notifications come: every
// fragment of text and reasoning is one notification. The fragments go out
// as one compacted event; the items that carry the whole go out as they are.
TEST_F(MirrorTest, TheAppServersDeltaNotificationsAreCompacted) {
  const char* fragments[] = {
      "item/agentMessage/delta",         "item/reasoning/summaryTextDelta",
      "item/reasoning/textDelta",        "item/commandExecution/outputDelta",
      "codex/event/agent_message_delta", "codex/event/agent_reasoning_delta"};
  // Six kinds over 20 rounds make 120 notifications. They must shrink to one event, which with the
  // two whole items below gives the three expected.
  for (int round = 0; round < 20; ++round) {
    for (const char* kind : fragments) mirror.mirror_agent_event(kind, "fragment");
  }
  mirror.mirror_agent_event("item/completed", "the whole answer");
  mirror.mirror_agent_event("turn/completed", "done");
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  std::vector<std::string> kinds;
  // Kinds are gathered over all batches, so the check does not depend on how the flush divides
  // them.
  for (const auto& batch : cloud.sent) {
    for (const auto& e : batch.events) kinds.push_back(e.kind);
  }
  ASSERT_EQ(kinds.size(), 3u);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "item/completed"), 1);
  EXPECT_EQ(std::count(kinds.begin(), kinds.end(), "turn/completed"), 1);
}

// The kind is low-signal when it comes as a plain agent event, but the text handed to
// mirror_agent_message is buffered at once as an event of its own, without waiting for a flush.
TEST_F(MirrorTest, AssistantMessageIsMirroredWithItsText) {
  EXPECT_TRUE(is_low_signal_kind("assistant/message"));
  mirror.mirror_agent_message("hello");
  ASSERT_EQ(mirror.buffer().size(), 1u);
  EXPECT_EQ(mirror.buffer()[0].kind, "agent/message");
  EXPECT_EQ(mirror.buffer()[0].payload["text"], "hello");
}

// Events 1 and 2 stay buffered after the failure and event 3 joins them. The next flush makes two
// posts, {1, 2} and then {3}, rather than one post of three.
TEST_F(MirrorTest, FailedFlushKeepsEventsAndTheirNumbers) {
  util::log::CaptureSink capture;
  mirror.mirror_agent_event("turn/started", "a");
  mirror.mirror_agent_event("turn/started", "b");
  cloud.fail = true;
  EXPECT_FALSE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  // The manual clock has not moved, so the retry is due exactly one flush delay from now.
  EXPECT_EQ(mirror.flush_deadline(), std::optional(clock.now() + kMirrorFlushDelay));
  EXPECT_TRUE(capture.contains("failed to mirror agent run events"));
  mirror.mirror_agent_event("turn/started", "c");
  cloud.fail = false;
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  // The failed batch again as it was (the same post: it may have landed),
  // then what came after it.
  ASSERT_EQ(cloud.sent.size(), 2u);
  EXPECT_EQ(seqs(cloud.sent[0]), (std::vector<std::uint32_t>{1, 2}));
  EXPECT_EQ(seqs(cloud.sent[1]), (std::vector<std::uint32_t>{3}));
  EXPECT_TRUE(mirror.buffer().empty());
  // The remembered batch is dropped once delivered; if it stayed, the next flush would post it
  // again.
  EXPECT_FALSE(mirror.posted_batch().has_value());
}

TEST_F(MirrorTest, TimedOutFlushKeepsEventsForTheNextOne) {
  util::log::CaptureSink capture;
  for (int i = 0; i < 40; ++i) mirror.push_mirror_event("k", nlohmann::json::object());
  cloud.hang = true;
  // The clock moves on by itself when the flush waits, so its timeout passes without real waiting.
  clock.set_auto_advance(true);
  EXPECT_FALSE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  EXPECT_TRUE(capture.contains("timed out mirroring agent run events"));
  EXPECT_EQ(mirror.buffer().size(), 40u);
  // The post that timed out may still land: the cloud must meet its events
  // again only as that post, under its key, never inside a larger batch.
  for (int i = 0; i < 3; ++i) mirror.push_mirror_event("later", nlohmann::json::object());
  cloud.hang = false;
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  ASSERT_EQ(cloud.sent.size(), 2u);
  EXPECT_EQ(cloud.sent[0].events.size(), 40u);  // larger than a batch, sent whole
  EXPECT_EQ(cloud.sent[0].events.front().seq, 1u);
  EXPECT_EQ(seqs(cloud.sent[1]), (std::vector<std::uint32_t>{41, 42, 43}));
  // The three posts are the one that timed out, its repeat, and the later events. The first two
  // must share a key, so that a repeat of a post that did land can be recognised; the third
  // carries other events and needs another key.
  ASSERT_EQ(cloud.tried.size(), 3u);
  EXPECT_EQ(state::run_events_key(cloud.tried[0]), state::run_events_key(cloud.tried[1]));
  EXPECT_NE(state::run_events_key(cloud.tried[1]), state::run_events_key(cloud.tried[2]));
}

// Pauses lie between attempts and none follows the last, so three attempts cost two pauses. The
// exact difference also shows that a failing post adds no waiting of its own.
TEST_F(MirrorTest, MirrorRunEventsTriesThreeTimesWithTwoPauses) {
  util::log::CaptureSink capture;
  mirror.mirror_agent_event("turn/started", "a");
  cloud.fail = true;
  clock.set_auto_advance(true);
  auto before = clock.now();
  EXPECT_FALSE(run_on(rt, mirror_run_events(mirror, cloud.sender())));
  EXPECT_EQ(cloud.attempts, 3);
  EXPECT_EQ(clock.now() - before, 2 * kMirrorRetryPause);
  std::size_t warnings = 0;
  for (const auto& r : capture.records())
    warnings += r.message == "failed to mirror agent run events";
  EXPECT_EQ(warnings, 3u);
}

// Starting one below the limit, the first push gets the last number there is. What follows is
// dropped whichever way it enters: pushed directly, as an ordinary agent event, or as a low-signal
// one. Only the first drop is logged.
TEST_F(MirrorTest, SequenceExhaustionDropsEventsAndWarnsOnce) {
  util::log::CaptureSink capture;
  mirror.set_last_seq_for_test(kMirrorMaxSeq - 1);
  mirror.push_mirror_event("k", nullptr);
  EXPECT_EQ(mirror.buffer().back().seq, static_cast<std::uint32_t>(kMirrorMaxSeq));
  mirror.push_mirror_event("k", nullptr);
  mirror.mirror_agent_event("turn/started", "x");
  mirror.mirror_agent_event("stream_event/x", "x");
  EXPECT_EQ(mirror.buffer().size(), 1u);
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) {
    warnings += r.message == "agent run event sequence exhausted; dropping further mirrored events";
  }
  EXPECT_EQ(warnings, 1u);
}

// After the failure 32 events sit in the buffer. Of the kMirrorBufferLimit + 500 that follow,
// kMirrorBufferLimit - 32 still fit, and the remaining 32 + 500 are only counted. The final flush
// therefore delivers the full buffer plus one summary event.
TEST_F(MirrorTest, AfterAFailedFlushAFullBufferAsksForNoFlushAndStaysBounded) {
  cloud.fail = true;
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(mirror.mirror_agent_message("m"));
  EXPECT_TRUE(mirror.mirror_agent_message("m")) << "the 32nd event asks for a flush";
  EXPECT_FALSE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  EXPECT_TRUE(mirror.retry_pending());
  // Until the retry's deadline, more events never ask for another flush (the
  // reader would wait on the failing cloud with each of them), and past the
  // bound they are counted, not held.
  for (std::size_t i = 0; i < kMirrorBufferLimit + 500; ++i) {
    EXPECT_FALSE(mirror.mirror_agent_message("m")) << i;
  }
  EXPECT_EQ(mirror.buffer().size(), kMirrorBufferLimit);

  cloud.fail = false;
  ASSERT_TRUE(run_on(rt, flush_mirrored_events(mirror, cloud.sender())));
  EXPECT_FALSE(mirror.retry_pending());
  // The failed batch of 32 as it was, then the rest.
  ASSERT_EQ(cloud.sent.size(), 2u);
  EXPECT_EQ(cloud.sent[0].events.size(), 32u);
  std::vector<cloud::MirroredRunEvent> ev = cloud.sent[0].events;
  ev.insert(ev.end(), cloud.sent[1].events.begin(), cloud.sent[1].events.end());
  ASSERT_EQ(ev.size(), kMirrorBufferLimit + 1);
  // Counted events use up no numbers: the sequence runs on without a gap and the summary takes the
  // number after the last held event.
  for (std::size_t i = 0; i < ev.size(); ++i) EXPECT_EQ(ev[i].seq, i + 1);
  const auto& summary = ev.back();
  EXPECT_EQ(summary.kind, "agent/stream_activity");
  EXPECT_EQ(summary.payload["event_count"], 32 + 500);
  EXPECT_EQ(summary.payload["kind_counts"]["agent/message"], 32 + 500);
  // Sent again: a full buffer asks for its flush as before.
  for (int i = 0; i < 31; ++i) EXPECT_FALSE(mirror.mirror_agent_message("m"));
  EXPECT_TRUE(mirror.mirror_agent_message("m"));
}

// The whole exchange runs inside one coroutine, because the caller has to go on queueing while the
// background post is still waiting.
TEST_F(MirrorTest, BackgroundFlushLetsEventsQueueAndKeepsTheirOrderWhenItFails) {
  auto owned = std::make_shared<RunEventMirror>(util::Uuid::new_v4());
  cloud.hang = true;
  auto body = [&]() -> async::awaitable<void> {
    for (int i = 0; i < 31; ++i) owned->mirror_agent_message("m");
    EXPECT_TRUE(owned->mirror_agent_message("m"));
    co_await flush_in_background(*owned, cloud.sender());
    // The post hangs; the caller goes on queueing.
    EXPECT_TRUE(owned->background_flush_running());
    for (int i = 0; i < 10; ++i) owned->mirror_agent_message("m");
    co_await flush_in_background(*owned, cloud.sender());  // one flush at a time
    // Only the ten new events are here: the 32 being posted have left the buffer, and the second
    // call neither took these nor started another post.
    EXPECT_EQ(owned->buffer().size(), 10u);

    // The order matters: the waiting post reads fail as soon as it is released, so fail has to be
    // set before the event.
    cloud.fail = true;
    cloud.never.set();
    EXPECT_FALSE(co_await settle_background_flush(*owned));
    EXPECT_FALSE(owned->background_flush_running());
    // The failed batch goes back in front of what was queued meanwhile, 32 + 10 events, so the
    // numbers still run from 1 upwards.
    EXPECT_EQ(owned->buffer().size(), 42u);
    for (std::size_t i = 0; i < owned->buffer().size(); ++i) {
      EXPECT_EQ(owned->buffer()[i].seq, i + 1);
    }

    // The hang switch stays on, but its event is already set, so the remaining posts pass the
    // wait.
    cloud.fail = false;
    EXPECT_TRUE(co_await mirror_run_events(*owned, cloud.sender()));
  };
  run_on(rt, body());
  // The hung post, its repeat and the ten later events make three.
  EXPECT_EQ(cloud.attempts, 3);
  ASSERT_EQ(cloud.sent.size(), 2u);
  EXPECT_EQ(cloud.sent[0].events.size(), 32u);  // the batch that hung, as it was
  EXPECT_EQ(cloud.sent[1].events.size(), 10u);
  EXPECT_EQ(cloud.sent[1].events.front().seq, 33u);
}

}  // namespace
}  // namespace korvel::run
