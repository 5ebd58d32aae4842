#include "run/history_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "run/history.h"
#include "testing/support/temp_dir.h"
#include "util/log.h"

namespace korvel::run {
namespace history_read_test {

namespace fs = std::filesystem;

const util::Timestamp kT = util::Timestamp::from_unix(1'767'225'600);
const util::Uuid kRun = util::Uuid::parse("00000000-0000-4000-8000-00000000000a").value();

std::string line(const HistoryEntry& e) { return serialize_history_entry(e) + "\n"; }

std::string event_line(std::size_t params_bytes) {
  return line(history::CodexEvent{kT, "m", nlohmann::json(std::string(params_bytes, 'p'))});
}

void write(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// Reads the whole reply as the server would send it.
nlohmann::json events_of(HistoryEventReader& reader, std::size_t chunk = 1024) {
  std::string text = "[";
  for (;;) {
    auto more = reader.next(text, chunk);
    EXPECT_TRUE(more.ok()) << more.error().full();
    if (!more.ok() || !*more) break;
  }
  return nlohmann::json::parse(text + "]");
}

// Each event is the entry's object with its members in byte order and no
// member the entry does not know; bad lines are skipped with one warning.
TEST(HistoryRead, EventsAreSortedObjectsAndBadLinesAreSkipped) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  write(path, line(history_header(kRun, "fix", "git://r", kT)) + "not json\n\n  \r\n" +
                  R"({"ts":"2026-01-01T00:00:00Z","kind":"lifecycle","state":"started","x":1})" +
                  "\n" + line(history::Footer{kT, "completed", nlohmann::json{{"b", 1}, {"a", 2}},
                                              std::nullopt}) +
                  "\xff\xfe\n");
  util::log::CaptureSink sink;
  auto reader = HistoryEventReader::open(path, 1 << 20);
  ASSERT_TRUE(reader.ok());
  nlohmann::json events = events_of(*reader);
  ASSERT_EQ(events.size(), 3u) << events.dump();
  EXPECT_EQ(events[0].dump(),
            R"({"kind":"header","prompt_preview":"fix","repo_url":"git://r","run_id":")" +
                kRun.to_string() + R"(","started_at":"2026-01-01T00:00:00Z","work_item_id":null})");
  EXPECT_EQ(events[1].dump(),
            R"({"detail":null,"kind":"lifecycle","state":"started","ts":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(events[2].dump(),
            R"({"done_payload":{"a":2,"b":1},"error":null,"final_status":"completed","kind":"footer","ts":"2026-01-01T00:00:00Z"})");
  EXPECT_FALSE(reader->truncated());
  EXPECT_TRUE(sink.contains("skipping bad history line in"));
  EXPECT_TRUE(sink.contains("skipped 1 more bad history lines"));
}

// The budget ends the events at the first line that would not fit: what
// came before is sent whole, and nothing after is parsed (a bad line there
// gives no warning).
TEST(HistoryRead, TheBudgetEndsTheEventsAndStopsTheParsing) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  std::string text;
  for (int i = 0; i < 10; ++i) text += event_line(1000);
  text += event_line(100'000) + "not json\n" + event_line(10);
  write(path, text);
  util::log::CaptureSink sink;
  auto reader = HistoryEventReader::open(path, 20'000);
  ASSERT_TRUE(reader.ok());
  nlohmann::json events = events_of(*reader, 3000);
  EXPECT_EQ(events.size(), 10u);
  EXPECT_EQ(reader->sent(), 10u);
  EXPECT_TRUE(reader->truncated());
  EXPECT_FALSE(sink.contains("skipping bad history line"));
}

// The runs index reads the header, footer and lifecycle lines; the agent's
// events, however large, stream past without being held.
TEST(HistoryRead, OutcomeComesFromTheLinesThatTellIt) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  const util::Timestamp later = util::Timestamp::from_unix(1'767'225'700);
  write(path, line(history_header(kRun, "old", std::nullopt, kT)) +
                  line(history::Footer{kT, "failed", std::nullopt, "boom"}) +
                  line(history_header(kRun, "again", std::nullopt, later)) + event_line(20 << 20) +
                  line(history::Approval{later, "a1", "pending", nlohmann::json(1)}) +
                  line(history::Lifecycle{later, "cancelled", std::nullopt}));
  auto outcome = read_history_outcome(path);
  ASSERT_TRUE(outcome.ok()) << outcome.error().full();
  EXPECT_EQ(outcome->started, later);
  EXPECT_EQ(outcome->final_status, "cancelled");
  EXPECT_EQ(outcome->ended, later);

  // A run still going (its last header has no end) has no outcome.
  write(path, line(history_header(kRun, "old", std::nullopt, kT)) +
                  line(history::Footer{kT, "completed", std::nullopt, std::nullopt}) +
                  line(history_header(kRun, "again", std::nullopt, later)) + event_line(10));
  outcome = read_history_outcome(path);
  ASSERT_TRUE(outcome.ok());
  EXPECT_TRUE(outcome->final_status.empty());

  auto none = read_history_outcome(dir / "missing.jsonl");
  ASSERT_TRUE(none.ok());
  EXPECT_FALSE(none->started);
}

// Lines past the bound, or turned down from their first bytes, are passed
// over with their length; the lines around them are read whole.
TEST(HistoryRead, LineReaderPassesOverWhatItIsNotAskedToHold) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  write(path, "short\n" + std::string(200'000, 'x') + "\nskip me\nlast");
  auto reader = HistoryLineReader::open(path);
  ASSERT_TRUE(reader.ok() && *reader);
  auto not_skip = [](std::string_view head) { return !head.starts_with("skip"); };
  struct Want {
    std::string text;
    std::size_t length;
    bool held;
  };
  const std::vector<Want> want = {
      {"short", 5, true}, {"", 200'000, false}, {"", 7, false}, {"last", 4, true}};
  for (const auto& w : want) {
    auto got = (*reader)->next(100'000, not_skip);
    ASSERT_TRUE(got.ok() && *got);
    EXPECT_EQ(std::string((*got)->text), w.text);
    EXPECT_EQ((*got)->length, w.length);
    EXPECT_EQ((*got)->held, w.held);
  }
  auto end = (*reader)->next(100'000, not_skip);
  ASSERT_TRUE(end.ok());
  EXPECT_FALSE(*end);
}

}  // namespace history_read_test
}  // namespace korvel::run
