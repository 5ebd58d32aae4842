#include "run/history.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/resource.h>
#include <sys/stat.h>
#endif

#include <csignal>
#include <fstream>

#include "run/run_test_support.h"
#include "testing/support/temp_dir.h"
#include "testing/support/windows_skip.h"
#include "util/log.h"
#include "util/text.h"

namespace korvel::run {
namespace {

using test::run_on;

util::Timestamp ts_at(std::uint32_t nanos) {
  return util::Timestamp::from_unix(1'767'225'600, nanos);
}

const util::Uuid kRun = util::Uuid::parse("0b5c9a52-7d3e-4f0a-9c61-2e8f4d1a7b30").value();

// One entry of each kind, with the fraction digits the writer must choose.
std::vector<HistoryEntry> sample_entries() {
  return {
      history_header(kRun, "Fix the \"flaky\" test\nin café.rs", std::nullopt, ts_at(0)),
      history::Lifecycle{ts_at(120'000'000), "started", std::string("thr_1")},
      history::CodexEvent{
          ts_at(120'500'000), "item/completed",
          nlohmann::json{{"z", 1}, {"a", {{"y", true}, {"b", nullptr}}}, {"ctl", "\x01\t"}}},
      history::Approval{ts_at(100), "call-7", "pending", nlohmann::json{{"command", "make test"}}},
      history::Approval{ts_at(200), "call-7", "resolved:Local:AcceptForSession", nullptr},
      history::Lifecycle{ts_at(300), "awaiting_reauth", std::nullopt},
      history::Footer{ts_at(400), "completed", nlohmann::json{{"summary", "done"}}, std::nullopt},
      history::Footer{ts_at(500), "failed", std::nullopt, std::string("agent stdout closed")},
  };
}

std::string golden_text() { return test::golden_file("history_golden.jsonl"); }

TEST(History, LinesMatchTheGoldenFileAndReadBack) {
  async::Runtime rt(2);
  testing::TempDir dir;
  auto entries = sample_entries();
  run_on(rt, [&]() -> async::awaitable<void> {
    auto writer = co_await open_run_history(dir.path(), kRun);
    EXPECT_TRUE(writer.ok()) << writer.error().full();
    if (!writer.ok()) co_return;
    for (const auto& e : entries) {
      HistoryEntry copy = e;
      auto st = co_await append_history_entry(*writer, std::move(copy));
      EXPECT_TRUE(st.ok());
    }
  }());
  auto path = run_history_path(dir.path(), kRun);
  EXPECT_EQ(path, dir.path() / "history" / "runs" / (kRun.to_string() + ".jsonl"));
  EXPECT_EQ(testing::read_file(path), golden_text());

#ifndef _WIN32
  // Only the user reads it (on Windows its descriptor says so, which wine
  // does not enforce: windows_gap::kFileModes).
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif

  auto back = run_on(rt, read_run_history(path));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, entries);
}

TEST(History, PromptPreviewCountsCharactersNotBytes) {
  std::string prompt;
  for (int i = 0; i < 200; ++i) prompt += (i % 2 ? "é" : "a");
  auto h = history_header(kRun, prompt, std::nullopt, ts_at(0));
  EXPECT_EQ(util::first_chars(prompt, 160), h.prompt_preview);
  EXPECT_EQ(h.prompt_preview.size(), 80u + 80u * 2u);
  EXPECT_EQ(history_header(kRun, "short", std::nullopt, ts_at(0)).prompt_preview, "short");
}

TEST(History, ReaderSkipsBadAndTornLinesAndKeepsTheRest) {
  util::log::CaptureSink capture;
  testing::TempDir dir;
  auto path = dir / "run.jsonl";
  std::string good1 =
      serialize_history_entry(history::Lifecycle{ts_at(0), "started", std::nullopt});
  std::string good2 =
      serialize_history_entry(history::Lifecycle{ts_at(1), "cancelled", std::nullopt});
  std::string torn = serialize_history_entry(
      history::CodexEvent{ts_at(2), "m", nlohmann::json{{"text", "caf\xc3\xa9"}}});
  torn.resize(torn.find("\xc3") + 1);  // a crash inside a multi-byte character
  testing::write_file(
      path,
      good1 + "\n\n   \n" +
          R"({"kind":"mystery","ts":"2026-01-01T00:00:00Z"})"
          "\n" +
          R"({"kind":"lifecycle","state":"x"})"
          "\n" +
          R"({"kind":"lifecycle","ts":"2026-01-01T00:00:00Z","state":"x","state":"y"})"
          "\n" +
          R"({"state":"started","extra":[1,2],"kind":"lifecycle","ts":"2026-01-01T01:00:00+01:00"})"
          "\r\n" +
          good2 + "\n" + torn);
  auto got = read_run_history_now(path);
  ASSERT_TRUE(got.ok()) << got.error().full();
  ASSERT_EQ(got->size(), 3u);
  const auto& moved = std::get<history::Lifecycle>((*got)[1]);
  EXPECT_EQ(util::format_rfc3339(moved.ts), "2026-01-01T00:00:00Z");  // converted to UTC
  EXPECT_EQ(std::get<history::Lifecycle>((*got)[2]).state, "cancelled");
  std::size_t warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.message.starts_with("skipping bad history line in ")) ++warnings;
  }
  EXPECT_EQ(warnings, 4u);  // unknown kind, missing ts, repeated field, torn line
  // Each names the file, quoted, and the line's place in it.
  EXPECT_TRUE(capture.contains("skipping bad history line in " + util::quoted(path.string()) +
                               ": stream did not contain valid UTF-8 at line 9"))
      << ::testing::PrintToString(capture.lines());
}

TEST(History, MissingFileIsEmptyAndARepeatedRunAppends) {
  async::Runtime rt(2);
  testing::TempDir dir;
  auto none = read_run_history_now(dir / "nope.jsonl");
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());
  for (int i = 0; i < 2; ++i) {
    run_on(rt, [&]() -> async::awaitable<void> {
      auto writer = co_await open_run_history(dir.path(), kRun);
      EXPECT_TRUE(writer.ok());
      if (!writer.ok()) co_return;
      HistoryEntry h = history_header(kRun, "again", std::string("git://x/y"), ts_at(0));
      EXPECT_TRUE((co_await append_history_entry(*writer, std::move(h))).ok());
    }());
  }
  auto back = read_run_history_now(run_history_path(dir.path(), kRun));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(back->size(), 2u);
}

TEST(History, OpenFailsWithThePath) {
  async::Runtime rt(2);
  testing::TempDir dir;
  // The runs folder is a file: the runner's folders cannot be made.
  testing::write_file(dir / "history", "not a folder");
  auto got = run_on(rt, open_run_history(dir.path(), kRun));
  EXPECT_FALSE(got.ok());
}

// A file that takes no more (a full disk; here the process's file size
// limit, just past the header): the failure is said once, naming the file,
// however many lines are lost after it, and once writes go through again the
// next line starts on a line of its own, not after what the failed write left.
TEST(History, AFailedWriteIsSaidOnceNamingTheFileAndTheNextLineStandsAlone) {
  KORVEL_SKIP_ON_WINDOWS(testing::windows_gap::kFileSizeLimit);
#ifndef _WIN32
  util::log::CaptureSink capture;
  async::Runtime rt(2);
  testing::TempDir dir;
  auto opened = run_on(rt, open_run_history(dir.path(), kRun));
  ASSERT_TRUE(opened.ok()) << opened.error().full();
  HistoryWriter writer = std::move(opened).value();
  const std::vector<HistoryEntry> entries = sample_entries();
  ASSERT_TRUE(run_on(rt, append_history_entry(writer, entries[0])).ok());
  const auto size = std::filesystem::file_size(writer.path());

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &before), 0);
  struct rlimit tight = before;
  tight.rlim_cur = size + 16;  // part of the next line fits
  auto* old_handler = std::signal(SIGXFSZ, SIG_IGN);
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &tight), 0);
  for (std::size_t i = 1; i + 1 < entries.size(); ++i) {
    EXPECT_FALSE(run_on(rt, append_history_entry(writer, entries[i])).ok());
  }
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &before), 0);
  std::signal(SIGXFSZ, old_handler);
  EXPECT_TRUE(writer.cut_short());
  EXPECT_TRUE(run_on(rt, append_history_entry(writer, entries.back())).ok());

  std::size_t warnings = 0;
  for (const auto& r : capture.records()) {
    if (r.level != util::log::Level::kWarn || r.target != "korvel::history") continue;
    ++warnings;
    EXPECT_EQ(r.field("path"), writer.path().string());
  }
  EXPECT_EQ(warnings, 1u);
  auto back = read_run_history_now(writer.path());
  ASSERT_TRUE(back.ok());
  ASSERT_EQ(back->size(), 2u);  // the cut line is skipped, the one after it is whole
  EXPECT_EQ(back->front(), entries.front());
  EXPECT_EQ(back->back(), entries.back());
#endif
}

}  // namespace
}  // namespace korvel::run
