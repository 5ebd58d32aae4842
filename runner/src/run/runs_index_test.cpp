#include "run/runs_index.h"

#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "config/paths.h"
#include "run/history.h"
#include "testing/support/temp_dir.h"
#include "util/log.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;

util::Uuid id(const char* text) { return util::Uuid::parse(text).value(); }
util::Timestamp idx_at(std::int64_t s) { return util::Timestamp::from_unix(1'767'225'600 + s); }

ipc::RunSummary summary(util::Uuid run, std::int64_t started) {
  return ipc::RunSummary{
      run, std::nullopt, "completed", idx_at(started), idx_at(started + 5), std::nullopt};
}

const util::Uuid kA = id("00000000-0000-4000-8000-00000000000a");
const util::Uuid kB = id("00000000-0000-4000-8000-00000000000b");
const util::Uuid kC = id("00000000-0000-4000-8000-00000000000c");

TEST(RunsIndex, FileFormat) {
  RunsIndex empty;
  EXPECT_EQ(serialize_runs_index(empty), "{\n  \"runs\": {}\n}");
  RunsIndex one;
  one.runs[kA] = summary(kA, 0);
  EXPECT_EQ(serialize_runs_index(one),
            "{\n"
            "  \"runs\": {\n"
            "    \"00000000-0000-4000-8000-00000000000a\": {\n"
            "      \"run_id\": \"00000000-0000-4000-8000-00000000000a\",\n"
            "      \"work_item_id\": null,\n"
            "      \"status\": \"completed\",\n"
            "      \"started_at\": \"2026-01-01T00:00:00Z\",\n"
            "      \"ended_at\": \"2026-01-01T00:00:05Z\",\n"
            "      \"title\": null\n"
            "    }\n"
            "  }\n"
            "}");
  auto back = parse_runs_index(serialize_runs_index(one));
  ASSERT_TRUE(back.ok());
  EXPECT_EQ(*back, one);
}

TEST(RunsIndex, Reading) {
  struct Case {
    const char* text;
    bool ok;
    std::size_t runs;
  };
  const Case cases[] = {
      {"{}", true, 0},
      {R"({"runs":{},"other":1})", true, 0},
      {R"({"runs":{"0000000000004000800000000000000a":{"run_id":"00000000-0000-4000-8000-00000000000a","status":"failed","started_at":"2026-01-01T00:00:00Z"}}})",
       true, 1},
      {R"({"runs":{},"runs":{}})", false, 0},
      {R"({"runs":{"not-a-uuid":{"run_id":"00000000-0000-4000-8000-00000000000a","status":"x","started_at":"2026-01-01T00:00:00Z"}}})",
       false, 0},
      {R"({"runs":{}} trailing)", false, 0},
      {R"([1])", false, 0},
  };
  for (const auto& c : cases) {
    auto got = parse_runs_index(c.text);
    EXPECT_EQ(got.ok(), c.ok) << c.text;
    if (got.ok()) {
      EXPECT_EQ(got->runs.size(), c.runs) << c.text;
    }
  }
}

TEST(RunsIndex, ListingNewestFirstStableAndLimited) {
  RunsIndex index;
  index.runs[kC] = summary(kC, 10);
  index.runs[kB] = summary(kB, 20);
  index.runs[kA] = summary(kA, 10);
  auto all = list_run_summaries(index, 100);
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0].run_id, kB);
  EXPECT_EQ(all[1].run_id, kA);  // equal started_at: run-id order
  EXPECT_EQ(all[2].run_id, kC);
  EXPECT_TRUE(list_run_summaries(index, 0).empty());
  EXPECT_EQ(list_run_summaries(index, 1).size(), 1u);
}

TEST(RunsIndex, RecordingReplacesAndWritesAtomically) {
  testing::TempDir dir;
  util::FakeClock clock(idx_at(100));
  record_run_summary(dir.path(), kA, "failed", clock);
  clock.advance(std::chrono::seconds(1));
  record_run_summary(dir.path(), kB, "completed", clock);
  clock.advance(std::chrono::seconds(1));
  record_run_summary(dir.path(), kA, "cancelled", clock);
  auto index = load_runs_index(dir.path());
  ASSERT_TRUE(index.ok());
  ASSERT_EQ(index->runs.size(), 2u);
  const auto& a = index->runs.at(kA);
  EXPECT_EQ(a.status, "cancelled");
  EXPECT_EQ(a.started_at, idx_at(102));
  EXPECT_EQ(a.ended_at, std::optional<util::Timestamp>(idx_at(102)));
  EXPECT_FALSE(a.work_item_id.has_value());
  EXPECT_FALSE(a.title.has_value());
  // No temporary file is left behind beside the index.
  std::size_t files = 0;
  for (const auto& e : fs::directory_iterator(dir / "history")) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
#ifndef _WIN32
  // Only the user reads it (on Windows its descriptor says so, which wine
  // does not enforce: windows_gap::kFileModes).
  struct stat st {};
  ASSERT_EQ(::stat(runs_index_path(dir.path()).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600);
#endif
}

// The index carries the run's own times: its last attempt's start and the
// ending its history has, not the moment of recording twice.
TEST(RunsIndex, RecordingTakesTheRunsStartAndEndFromItsHistory) {
  testing::TempDir dir;
  ASSERT_TRUE(config::ensure_runner_dirs(dir.path()).ok());
  std::string text;
  for (const HistoryEntry& e : std::vector<HistoryEntry>{
           history_header(kA, "p", std::nullopt, idx_at(1)),
           history::Footer{idx_at(3), "failed", std::nullopt, std::string("first attempt")},
           history_header(kA, "p", std::nullopt, idx_at(10)),
           history::Footer{idx_at(40), "completed", nlohmann::json::object(), std::nullopt}}) {
    text += serialize_history_entry(e) + "\n";
  }
  testing::write_file(run_history_path(dir.path(), kA), text);
  util::FakeClock clock(idx_at(45));
  record_run_summary(dir.path(), kA, "completed", clock);
  auto index = load_runs_index(dir.path());
  ASSERT_TRUE(index.ok());
  const auto& a = index->runs.at(kA);
  EXPECT_EQ(a.started_at, idx_at(10));
  EXPECT_EQ(a.ended_at, std::optional<util::Timestamp>(idx_at(40)));
}

TEST(RunsIndex, UnreadableIndexIsSetAsideAndRebuiltFromHistory) {
  util::log::CaptureSink capture;
  testing::TempDir dir;
  ASSERT_TRUE(config::ensure_runner_dirs(dir.path()).ok());
  auto write_history = [&](util::Uuid run, std::vector<HistoryEntry> entries) {
    std::string text;
    for (const auto& e : entries) text += serialize_history_entry(e) + "\n";
    testing::write_file(run_history_path(dir.path(), run), text);
  };
  write_history(kA,
                {history_header(kA, "p", std::nullopt, idx_at(1)),
                 history::Footer{idx_at(9), "completed", nlohmann::json::object(), std::nullopt}});
  write_history(kB, {history_header(kB, "p", std::nullopt, idx_at(2)),
                     history::Lifecycle{idx_at(8), "cancelled", std::nullopt}});
  // Still running (or abandoned): not a finished run.
  write_history(kC, {history_header(kC, "p", std::nullopt, idx_at(3))});
  testing::write_file(runs_index_path(dir.path()), "{\"runs\": {\"trunc");

  EXPECT_FALSE(load_runs_index(dir.path()).ok());
  util::Uuid d = util::Uuid::new_v4();
  util::FakeClock clock(idx_at(50));
  record_run_summary(dir.path(), d, "failed", clock);

  auto index = load_runs_index(dir.path());
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->runs.size(), 3u);
  EXPECT_EQ(index->runs.at(kA).status, "completed");
  EXPECT_EQ(index->runs.at(kA).started_at, idx_at(1));
  EXPECT_EQ(index->runs.at(kB).status, "cancelled");
  EXPECT_EQ(index->runs.at(d).status, "failed");
  EXPECT_EQ(index->runs.count(kC), 0u);
  bool aside = false;
  for (const auto& e : fs::directory_iterator(dir / "history")) {
    if (e.path().filename().string().starts_with("runs_index.json.corrupt-")) {
      aside = true;
      EXPECT_EQ(testing::read_file(e.path()), "{\"runs\": {\"trunc");
    }
  }
  EXPECT_TRUE(aside);
  EXPECT_TRUE(capture.contains("runs index unreadable"));
}

}  // namespace
}  // namespace korvel::run
