#include "run/history_read.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "run/history.h"
#include "testing/support/temp_dir.h"
#include "util/log.h"
#include "util/text.h"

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
// member the entry does not know; bad lines are skipped, each named with the
// file and its place in it.
TEST(HistoryRead, EventsAreSortedObjectsAndBadLinesAreSkipped) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  write(
      path,
      line(history_header(kRun, "fix", "git://r", kT)) + "  not json\n\n  \r\n" +
          R"({"ts":"2026-01-01T00:00:00Z","kind":"lifecycle","state":"started","x":1})" + "\n" +
          line(history::Footer{kT, "completed", nlohmann::json{{"b", 1}, {"a", 2}}, std::nullopt}) +
          "  {\"kind\":\"footer\"}\n\xff\xfe\n");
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
  EXPECT_EQ(
      events[2].dump(),
      R"({"done_payload":{"a":2,"b":1},"error":null,"final_status":"completed","kind":"footer","ts":"2026-01-01T00:00:00Z"})");
  EXPECT_FALSE(reader->truncated());
  EXPECT_EQ(reader->left_out(), 0u);
  // The decoder's place is the file's, line 2 indented by two bytes (a fault
  // of the tagged body has no place: it gets the line).
  const std::string in = "skipping bad history line in " + util::quoted(path.string()) + ": ";
  for (const std::string& want :
       {in + "expected ident at line 2 column 4", in + "missing field `ts` at line 7",
        in + "stream did not contain valid UTF-8 at line 8"}) {
    EXPECT_TRUE(sink.contains(want)) << want << "\n" << ::testing::PrintToString(sink.lines());
  }
  EXPECT_FALSE(sink.contains("more bad history lines"));
}

// A file of garbage names a few of its bad lines and counts the rest.
TEST(HistoryRead, BadLinesAreNamedAFewPerReply) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  std::string text;
  for (int i = 0; i < 8; ++i) text += "not json " + std::to_string(i) + "\n";
  write(path, text);
  util::log::CaptureSink sink;
  auto reader = HistoryEventReader::open(path, 1 << 20);
  ASSERT_TRUE(reader.ok());
  EXPECT_TRUE(events_of(*reader).empty());
  const std::string in = "skipping bad history line in " + util::quoted(path.string()) + ": ";
  for (int n = 1; n <= 8; ++n) {
    EXPECT_EQ(sink.contains(in + "expected ident at line " + std::to_string(n) + " column 2"),
              n <= 5)
        << n << "\n"
        << ::testing::PrintToString(sink.lines());
  }
  EXPECT_TRUE(sink.contains("skipped 3 more bad history lines in " + util::quoted(path.string())))
      << ::testing::PrintToString(sink.lines());
}

std::string numbered_event(int n, std::size_t params_bytes) {
  std::string params = std::to_string(n) + ":";
  params.resize(params_bytes, 'p');
  return line(history::CodexEvent{kT, "m", nlohmann::json(params)});
}

// The number an event of numbered_event carries; -1 for other entries.
int number_of(const nlohmann::json& event) {
  if (event["kind"] != "codex_event") return -1;
  const std::string params = event["params"];
  return std::stoi(params.substr(0, params.find(':')));
}

// A history longer than the budget gives its newest entries, as many as fit,
// ending with the run's end, and counts the older ones it leaves out. A line
// too long for the budget cuts off everything before it.
TEST(HistoryRead, TheBudgetKeepsTheNewestEntries) {
  korvel::testing::TempDir dir;
  const fs::path path = dir / "h.jsonl";
  // 28 entries: a header, events 0-9, a long event 10, a bad line, events
  // 11-25, the footer.
  std::string text = line(history_header(kRun, "fix", std::nullopt, kT));
  for (int i = 0; i < 10; ++i) text += numbered_event(i, 1000);
  text += numbered_event(10, 100'000) + "not json\n";
  for (int i = 11; i < 26; ++i) text += numbered_event(i, 1000);
  text += line(history::Footer{kT, "completed", std::nullopt, std::nullopt});
  write(path, text);
  const std::size_t event_bytes =
      nlohmann::json::parse(numbered_event(11, 1000)).dump().size() + 1;  // with its comma

  struct Case {
    std::size_t budget;
    std::optional<int> first;  // the number of the first event sent; -1: the header
    std::optional<std::size_t> left_out;
  };
  const std::vector<Case> cases = {
      {1 << 20, -1, 0},  // everything fits
      {50'000, 11, 12},  // event 10 is longer than the budget: the tail after it
      {10'000, {}, {}},  // some of events 11-25
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.budget);
    util::log::CaptureSink sink;
    auto reader = HistoryEventReader::open(path, c.budget);
    ASSERT_TRUE(reader.ok());
    nlohmann::json events = events_of(*reader, 3000);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back()["kind"], "footer");
    if (c.first) {
      EXPECT_EQ(number_of(events.front()), *c.first);
    }
    // In file order, none missing between the first and the footer.
    for (std::size_t i = 1; i + 1 < events.size(); ++i) {
      const int before = number_of(events[i - 1]);
      EXPECT_EQ(number_of(events[i]), before == -1 ? 0 : before + 1);
    }
    EXPECT_EQ(reader->sent(), events.size());
    EXPECT_EQ(reader->sent() + reader->left_out(), 28u);
    EXPECT_EQ(reader->truncated(), reader->left_out() > 0);
    if (c.left_out) {
      EXPECT_EQ(reader->left_out(), *c.left_out);
    }
    // As many as fit: the budget holds them, and not one more.
    const std::size_t written = events.dump().size() - 2;
    EXPECT_LE(written, c.budget);
    if (!c.first) {
      EXPECT_GT(number_of(events.front()), 11);
      EXPECT_GT(written + event_bytes, c.budget);
    }
    // The bad line is named once, by the pass that measured the file.
    EXPECT_TRUE(sink.contains("expected ident at line 13 column 2"))
        << ::testing::PrintToString(sink.lines());
    EXPECT_EQ(sink.lines().size(), 1u) << ::testing::PrintToString(sink.lines());
  }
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
