#include "state/run_endings.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "testing/support/temp_dir.h"
#include "util/async/async.h"
#include "util/async/test_helpers.h"
#include "util/log.h"
#include "util/path_text.h"
#include "util/time.h"

namespace korvel::state {
namespace {

namespace fs = std::filesystem;
using cloud::ClientMsg;
using cloud::RunnerOutbound;

util::Timestamp at(std::int64_t s) { return util::Timestamp::from_unix(s); }

cloud::MirroredRunEvent event(std::uint64_t seq) {
  return cloud::MirroredRunEvent::from_seq(seq, "agent/message", {{"text", std::to_string(seq)}})
      .value();
}

ClientMsg completed(const util::Uuid& run) {
  return ClientMsg(ClientMsg::RunCompleted{run, {{"ok", true}}, at(1700000000), std::nullopt, "m"});
}

ClientMsg started(const util::Uuid& run) {
  return ClientMsg(ClientMsg::RunStarted{run, "th-1", at(1699999990), std::nullopt});
}

ClientMsg accepted(const util::Uuid& run) {
  return ClientMsg(ClientMsg::Accept{run, cloud::WorkspaceState{"main", true, std::nullopt}});
}

void write(const fs::path& file, const std::string& text) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

fs::path record_file(const fs::path& runner_dir, const util::Uuid& run) {
  return run_pending_records(runner_dir).file_of(run);
}

// What a queued sender has posted, in order.
std::vector<RunnerOutbound> drain(async::Receiver<RunnerOutbound>& rx) {
  std::vector<RunnerOutbound> out;
  for (auto r = rx.try_recv(); r.value; r = rx.try_recv()) out.push_back(std::move(*r.value));
  return out;
}

std::vector<std::string> types(const std::vector<RunnerOutbound>& posts) {
  std::vector<std::string> out;
  for (const auto& p : posts) out.emplace_back(p.message.tag());
  return out;
}

// An ending with what leads it, its events and the count it dropped reads
// back as it was written, under the key that follows from the run.
TEST(RunEndings, ARecordReadsBackWithItsLeadAndEvents) {
  testing::TempDir dir;
  const util::Uuid run = util::Uuid::new_v4();
  RunEnding ending = make_run_ending(run, completed(run));
  ending.lead = {RunnerOutbound{util::Uuid::new_v4(), accepted(run)},
                 RunnerOutbound{util::Uuid::new_v4(), started(run)}};
  ending.events = {event(1), event(2)};
  ending.dropped_events = 3;
  ASSERT_TRUE(keep_run_ending(dir.path(), ending).ok());

  std::optional<RunEnding> back = load_run_ending(dir.path(), run);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->ending.id, run_ending_key(run));
  EXPECT_EQ(back->ending.message, ending.ending.message);
  ASSERT_EQ(back->lead.size(), 2u);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(back->lead[i].id, ending.lead[i].id);
    EXPECT_EQ(back->lead[i].message, ending.lead[i].message);
  }
  EXPECT_EQ(back->events, ending.events);
  EXPECT_EQ(back->events_key, ending.events_key);
  EXPECT_EQ(back->dropped_events, 3u);
  EXPECT_NE(run_ending_key(run), run_ending_key(util::Uuid::new_v4()));
}

// What the run's file says: nothing, another owner's record, an ending, or
// damage (a file cut short, an ending this runner cannot name). Damaged
// records are set aside by the start's listing, with one warning naming the
// file each, and listed so that their endings are rebuilt; a second start
// finds nothing more to say.
// A record's copy of the mirror's events is brought up to date with what the
// mirror still holds: each event once, a delivered one left out, the
// record's own (held by a paused link) kept.
TEST(RunEndings, TheRecordsEventsFollowTheMirrorsUnsentOnes) {
  struct Case {
    const char* what;
    std::vector<std::uint64_t> recorded;
    std::optional<std::int64_t> mirror_after;
    std::vector<std::uint64_t> unsent;
    std::vector<std::uint64_t> want;
  };
  const Case cases[] = {
      {"the copy and the same events unsent", {1, 2, 3}, 0, {1, 2, 3}, {1, 2, 3}},
      {"new events since the copy", {1, 2}, 0, {1, 2, 3, 4}, {1, 2, 3, 4}},
      {"a batch delivered since the copy", {1, 2, 3}, 0, {3, 4}, {3, 4}},
      {"held events before the copy", {1, 2, 3, 4}, 2, {3, 4, 5}, {1, 2, 3, 4, 5}},
      {"no copy: the record's kept, unsent added once", {1, 2}, std::nullopt, {2, 3}, {1, 2, 3}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RunEnding recorded = make_run_ending(util::Uuid::new_v4(), completed(util::Uuid::new_v4()));
    for (std::uint64_t seq : c.recorded) recorded.events.push_back(event(seq));
    recorded.mirror_after = c.mirror_after;
    std::vector<cloud::MirroredRunEvent> unsent;
    for (std::uint64_t seq : c.unsent) unsent.push_back(event(seq));
    std::vector<std::uint64_t> got;
    for (const auto& e : with_unsent(recorded, std::move(unsent))) got.push_back(e.seq);
    EXPECT_EQ(got, c.want);
  }
}

TEST(RunEndings, DamagedRecordsAreSetAsideOnceWithAWarningAndListed) {
  testing::TempDir dir;
  struct Case {
    const char* what;
    std::string text;  // the file's text; empty: no file
    RunEndingRead::Kind kind;
  };
  const util::Uuid ids[] = {util::Uuid::new_v4(), util::Uuid::new_v4(), util::Uuid::new_v4(),
                            util::Uuid::new_v4(), util::Uuid::new_v4()};
  RunEnding good = make_run_ending(ids[3], completed(ids[3]));
  ASSERT_TRUE(keep_run_ending(dir.path(), good).ok());
  std::ifstream in(record_file(dir.path(), ids[3]), std::ios::binary);
  const std::string good_text((std::istreambuf_iterator<char>(in)), {});
  std::string unknown_reason = good_text;
  const std::string from = R"(\"type\":\"run_completed\")";
  ASSERT_NE(unknown_reason.find(from), std::string::npos);
  unknown_reason.replace(unknown_reason.find(from), from.size(),
                         R"(\"type\":\"run_failed\",\"reason\":\"no_such_reason\")");
  const Case cases[] = {
      {"no file", "", RunEndingRead::Kind::None},
      {"admitted", R"({"id":")" + ids[1].to_string() + R"(","state":"admitted","data":"0"})",
       RunEndingRead::Kind::None},
      {"cut short", good_text.substr(0, good_text.size() / 2), RunEndingRead::Kind::Damaged},
      {"an ending", good_text, RunEndingRead::Kind::Ending},
      {"an unknown reason", std::string(), RunEndingRead::Kind::Damaged},
  };
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    std::string text = cases[i].text;
    if (i == 4) {
      text = unknown_reason;
      const std::string id3 = ids[3].to_string();
      for (auto at = text.find(id3); at != std::string::npos; at = text.find(id3, at)) {
        text.replace(at, id3.size(), ids[4].to_string());
      }
    }
    if (!text.empty()) write(record_file(dir.path(), ids[i]), text);
  }
  for (std::size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].what);
    EXPECT_EQ(read_run_ending(dir.path(), ids[i]).kind, cases[i].kind);
  }

  util::log::CaptureSink logs;
  std::vector<util::Uuid> listed = pending_run_endings(dir.path());
  std::vector<util::Uuid> expected{ids[2], ids[3], ids[4]};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(listed, expected);
  std::size_t warned = 0;
  for (const auto& r : logs.records()) {
    if (r.message.find("ending record cannot be read") == std::string::npos) continue;
    ++warned;
    const std::string file = r.field("file").value_or("");
    EXPECT_TRUE(file == util::path_to_utf8(record_file(dir.path(), ids[2])) ||
                file == util::path_to_utf8(record_file(dir.path(), ids[4])))
        << r.line();
  }
  EXPECT_EQ(warned, 2u);
  for (std::size_t i : {2u, 4u}) {
    EXPECT_FALSE(fs::exists(record_file(dir.path(), ids[i])));
    fs::path aside = record_file(dir.path(), ids[i]);
    aside += ".damaged";
    EXPECT_TRUE(fs::exists(aside));
  }
  logs.clear();
  EXPECT_EQ(pending_run_endings(dir.path()), std::vector<util::Uuid>{ids[3]});
  EXPECT_FALSE(logs.contains("cannot be read"));
}

class RunEndingsDelivery : public ::testing::Test {
 protected:
  RunEndingsDelivery() {
    auto [tx, rx] = async::unbounded_channel<RunnerOutbound>();
    rx_ = std::move(rx);
    sender_ = OutboundSender::queued(std::move(tx), util::Uuid::new_v4());
    sender_.endings = std::make_shared<RunEndings>(dir_.path());
  }
  // The pending folder cannot be made: every record write fails.
  void refuse_the_disk() { write(dir_.path() / "pending", "not a folder"); }
  void pass() { async::test::run(rt_, deliver_pending_endings(sender_.endings, sender_)); }

  async::Runtime rt_{1};
  testing::TempDir dir_;
  OutboundSender sender_;
  async::Receiver<RunnerOutbound> rx_;
  const util::Uuid run_ = util::Uuid::new_v4();
};

// An ending the disk refuses is said once, naming its file, and kept in
// memory: the reporter's pass still posts it (it used to find no record and
// drop the run without a word), after its lead and events, and then it is
// gone from memory too.
TEST_F(RunEndingsDelivery, AnEndingTheDiskRefusesIsKeptInMemoryUntilPosted) {
  refuse_the_disk();
  util::log::CaptureSink logs;
  RunEnding ending = make_run_ending(run_, completed(run_));
  ending.lead = {RunnerOutbound{util::Uuid::new_v4(), started(run_)}};
  record_run_ending_now(sender_, ending);
  // The run's own later post tries the disk again: still one warning.
  record_run_ending_now(sender_, ending);
  std::size_t warned = 0;
  for (const auto& r : logs.records()) {
    if (r.message.find("could not write a run's ending record") == std::string::npos) continue;
    ++warned;
    EXPECT_EQ(r.field("file"), util::path_to_utf8(record_file(dir_.path(), run_))) << r.line();
  }
  EXPECT_EQ(warned, 1u);
  ASSERT_TRUE(sender_.endings->find(run_).has_value());

  sender_.endings->add(run_);
  pass();
  const std::vector<RunnerOutbound> posts = drain(rx_);
  EXPECT_EQ(types(posts), (std::vector<std::string>{"run_started", "run_completed"}));
  ASSERT_EQ(posts.size(), 2u);
  EXPECT_EQ(posts[0].id, ending.lead[0].id);
  EXPECT_EQ(posts[1].id, run_ending_key(run_));
  EXPECT_TRUE(sender_.endings->empty());
  EXPECT_FALSE(sender_.endings->find(run_).has_value());
}

// A batch the run's mirror posted without the cloud's confirming it (its
// reply lost, then the daemon killed) goes again from the ending's record,
// after a restart too, as that very post: its events alone, under the key
// their content names, before the events that came after it. The cloud then
// meets the batch once, however the first post ended.
TEST_F(RunEndingsDelivery, APostedBatchGoesAgainAsItWasFromTheRecord) {
  RunEnding ending = make_run_ending(run_, completed(run_));
  ending.events = {event(1), event(2), event(3), event(4)};
  ending.posted_batch = std::pair<std::uint32_t, std::uint32_t>{1, 3};
  ASSERT_TRUE(keep_run_ending(dir_.path(), ending).ok());
  std::optional<RunEnding> back = load_run_ending(dir_.path(), run_);  // the next daemon's
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->posted_batch, ending.posted_batch);

  sender_.endings->add(run_);
  pass();
  const std::vector<RunnerOutbound> posts = drain(rx_);
  ASSERT_EQ(types(posts), (std::vector<std::string>{"run_events", "run_events", "run_completed"}));
  const ClientMsg::RunEvents mirrored{run_, {event(1), event(2), event(3)}};
  EXPECT_EQ(posts[0].message, ClientMsg(mirrored));
  EXPECT_EQ(posts[0].id, run_events_key(mirrored));
  EXPECT_EQ(posts[1].message, ClientMsg(ClientMsg::RunEvents{run_, {event(4)}}));
  EXPECT_TRUE(sender_.endings->empty());
}

// A record that is damaged, or gone while the reporter still has the run,
// is rebuilt (from the run's history, in the daemon) and posted; nothing to
// rebuild from is said, never passed over in silence.
TEST_F(RunEndingsDelivery, ADamagedOrMissingRecordIsRebuiltOrSaid) {
  const util::Uuid gone = util::Uuid::new_v4();
  const util::Uuid unknown = util::Uuid::new_v4();
  write(record_file(dir_.path(), run_), R"({"id":")" + run_.to_string() + R"(","sta)");
  sender_.endings->rebuild = [&](const util::Uuid& id) -> std::optional<RunEnding> {
    if (id == unknown) return std::nullopt;
    return make_run_ending(id, completed(id));
  };
  for (const util::Uuid& id : {run_, gone, unknown}) sender_.endings->add(id);
  util::log::CaptureSink logs;
  pass();
  std::vector<util::Uuid> posted;
  for (const auto& p : drain(rx_)) {
    ASSERT_TRUE(p.message.is<ClientMsg::RunCompleted>());
    EXPECT_EQ(p.id, run_ending_key(p.message.get_if<ClientMsg::RunCompleted>()->run_id));
    posted.push_back(p.message.get_if<ClientMsg::RunCompleted>()->run_id);
  }
  std::sort(posted.begin(), posted.end());
  std::vector<util::Uuid> expected{run_, gone};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(posted, expected);
  EXPECT_TRUE(logs.contains("ending record cannot be read"));
  EXPECT_TRUE(logs.contains("neither recorded nor in its history"));
  EXPECT_TRUE(sender_.endings->empty());
  EXPECT_FALSE(fs::exists(record_file(dir_.path(), run_)));
}

// The ending recorded when the run's outcome was known leads with the
// run_started the cloud had not had: the run's own later post of the ending
// sends that first, under the run_started's own key, unless it went out by
// itself meanwhile; either way the ending keeps its one key.
TEST_F(RunEndingsDelivery, TheRecordedEndingsRunStartedGoesFirstUnlessItWentOut) {
  for (const bool went_out : {false, true}) {
    SCOPED_TRACE(went_out);
    const util::Uuid run = util::Uuid::new_v4();
    RunEnding early = make_run_ending(run, completed(run));
    const RunnerOutbound start{util::Uuid::new_v4(), started(run)};
    early.lead = {start};
    record_run_ending_now(sender_, early);
    EXPECT_EQ(load_run_ending(dir_.path(), run)->lead.size(), 1u);
    if (went_out) sender_.endings->lead_delivered(run, start.id);

    auto ending = runner_out_send_ending(sender_, {event(1)}, completed(run));
    ASSERT_TRUE(async::test::run(rt_, std::move(ending)).ok());
    const std::vector<RunnerOutbound> posts = drain(rx_);
    std::vector<std::string> expected{"run_events", "run_completed"};
    if (!went_out) expected.insert(expected.begin(), "run_started");
    ASSERT_EQ(types(posts), expected);
    if (!went_out) {
      EXPECT_EQ(posts.front().id, start.id);
    }
    EXPECT_EQ(posts.back().id, run_ending_key(run));
    EXPECT_FALSE(load_run_ending(dir_.path(), run).has_value());
    EXPECT_FALSE(sender_.endings->find(run).has_value());
  }
}

// The posts a paused link holds for the run go into its ending record when
// the run ends: its run_started leads the ending, its events come first among
// the ending's, a stale post is dropped (and said), and another run's posts
// stay held.
TEST_F(RunEndingsDelivery, APausedLinksPostsOfTheRunGoIntoItsEnding) {
  sender_.hold = std::make_shared<OutboundHold>(sender_.runner_id);
  sender_.hold->pause();
  const util::Uuid other = util::Uuid::new_v4();
  bool drain_needed = false;
  std::vector<RunnerOutbound> held{
      {util::Uuid::new_v4(), started(run_)},
      {util::Uuid::new_v4(), ClientMsg(ClientMsg::RunEvents{run_, {event(1), event(2)}})},
      {util::Uuid::new_v4(), ClientMsg(ClientMsg::RunQueued{run_, 2})},
      {util::Uuid::new_v4(), started(other)},
  };
  const util::Uuid started_key = held[0].id;
  for (RunnerOutbound& h : held) ASSERT_TRUE(sender_.hold->take(h, drain_needed));

  util::log::CaptureSink logs;
  auto ending = runner_out_send_ending(sender_, {event(3)}, completed(run_));
  Status sent = async::test::run(rt_, std::move(ending));
  // A queued sender takes the ending's posts as they are (it has no link to
  // pause): they are what the record held.
  EXPECT_TRUE(sent.ok());
  const std::vector<RunnerOutbound> posts = drain(rx_);
  ASSERT_EQ(types(posts), (std::vector<std::string>{"run_started", "run_events", "run_completed"}));
  EXPECT_EQ(posts[0].id, started_key);
  EXPECT_EQ(posts[1].message.get_if<ClientMsg::RunEvents>()->events,
            (std::vector<cloud::MirroredRunEvent>{event(1), event(2), event(3)}));
  EXPECT_TRUE(logs.contains("run_queued"));
  EXPECT_EQ(sender_.hold->held(), 1u);
  EXPECT_FALSE(load_run_ending(dir_.path(), run_).has_value());
}

// The run's events go into a paused link's hold after its ending was
// recorded (the mirror then counts them delivered and says nothing is
// unsent): the record's refresh takes them from the hold, so a stop before
// the run's own ending post leaves them in the record, never in neither, and
// that post carries them.
TEST_F(RunEndingsDelivery, ARefreshAfterTheEventsWentIntoTheHoldKeepsThem) {
  sender_.hold = std::make_shared<OutboundHold>(sender_.runner_id);
  sender_.hold->pause();
  RunEnding ending = make_run_ending(run_, completed(run_));
  ending.events = {event(1), event(2)};
  ending.mirror_after = 0;
  record_run_ending_now(sender_, ending);
  bool drain_needed = false;
  RunnerOutbound batch{util::Uuid::new_v4(),
                       ClientMsg(ClientMsg::RunEvents{run_, {event(1), event(2)}})};
  ASSERT_TRUE(sender_.hold->take(batch, drain_needed));

  refresh_run_ending_events(sender_, run_, {event(3)});
  const std::vector<cloud::MirroredRunEvent> expected{event(1), event(2), event(3)};
  std::optional<RunEnding> on_disk = load_run_ending(dir_.path(), run_);
  ASSERT_TRUE(on_disk.has_value());
  EXPECT_EQ(on_disk->events, expected);
  ASSERT_TRUE(sender_.endings->find(run_).has_value());
  EXPECT_EQ(sender_.endings->find(run_)->events, expected);
  EXPECT_EQ(sender_.hold->held(), 0u);

  // The run's own ending post (with what the mirror still has, as at the
  // refresh) carries them all: the held ones are the record's now, not a copy
  // of the mirror's.
  Status sent =
      async::test::run(rt_, runner_out_send_ending(sender_, {event(3)}, completed(run_)));
  EXPECT_TRUE(sent.ok());
  const std::vector<RunnerOutbound> posts = drain(rx_);
  ASSERT_EQ(types(posts), (std::vector<std::string>{"run_events", "run_completed"}));
  EXPECT_EQ(posts[0].message.get_if<ClientMsg::RunEvents>()->events, expected);
}

// The cloud hands a run out again after it took the run's ending, whether
// the run's own post or the reporter's pass (from the record a restart found)
// delivered it: the ending goes out again as the very post the cloud took,
// under its key, never as one rebuilt from the history (whose body differs,
// and which the cloud refuses under that key).
TEST_F(RunEndingsDelivery, AnEndingTheCloudTookGoesAgainAsItWasTaken) {
  sender_.endings->rebuild = [](const util::Uuid& id) -> std::optional<RunEnding> {
    return make_run_ending(
        id, ClientMsg(ClientMsg::RunCompleted{id, nullptr, at(1700000100), std::nullopt, {}}));
  };
  for (const bool by_the_reporter : {false, true}) {
    SCOPED_TRACE(by_the_reporter);
    const util::Uuid run = util::Uuid::new_v4();
    if (by_the_reporter) {
      RunEnding kept = make_run_ending(run, completed(run));
      kept.events = {event(1)};
      ASSERT_TRUE(keep_run_ending(dir_.path(), kept).ok());
      sender_.endings->add(run);
      pass();
    } else {
      auto ending = runner_out_send_ending(sender_, {event(1)}, completed(run));
      ASSERT_TRUE(async::test::run(rt_, std::move(ending)).ok());
    }
    const std::vector<RunnerOutbound> first = drain(rx_);
    ASSERT_EQ(types(first), (std::vector<std::string>{"run_events", "run_completed"}));
    EXPECT_FALSE(load_run_ending(dir_.path(), run).has_value());
    EXPECT_FALSE(sender_.endings->find(run).has_value());

    sender_.endings->add(run);
    pass();
    const std::vector<RunnerOutbound> again = drain(rx_);
    ASSERT_EQ(types(again), std::vector<std::string>{"run_completed"});
    EXPECT_EQ(again[0].id, first[1].id);
    EXPECT_EQ(cloud::serialize_client_msg(again[0].message).value(),
              cloud::serialize_client_msg(first[1].message).value());
    EXPECT_TRUE(sender_.endings->empty());
  }
}

}  // namespace
}  // namespace korvel::state
