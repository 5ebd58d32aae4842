#include "run/runs_index.h"

#include <algorithm>
#include <optional>
#include <system_error>

#include "config/file_read.h"
#include "config/paths.h"
#include "platform/atomic_file.h"
#include "run/history.h"
#include "run/history_read.h"
#include "util/json/decoder.h"
#include "util/json/writer.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kIndexTarget = "korvel::history::index";

// What one history file says about its run, when the run ended.
std::optional<ipc::RunSummary> summary_from_history(const fs::path& file) {
  auto id = util::Uuid::parse(util::path_to_utf8(file.stem()));
  if (!id.ok()) return std::nullopt;
  auto outcome = read_history_outcome(file);
  if (!outcome.ok() || outcome->final_status.empty()) return std::nullopt;
  return ipc::RunSummary{*id,
                         std::nullopt,
                         outcome->final_status,
                         outcome->started.value_or(outcome->ended),
                         outcome->ended,
                         std::nullopt};
}

}  // namespace

fs::path runs_index_path(const fs::path& runner_dir) {
  return runner_dir / "history" / "runs_index.json";
}

std::string serialize_runs_index(const RunsIndex& index) {
  std::string out;
  out.reserve(128);
  json::Writer w(out, json::Style::kPretty);
  w.begin_object();
  w.key("runs");
  w.begin_object();
  for (const auto& [id, summary] : index.runs) {
    w.key(id.to_string());
    ipc::write_json(w, summary);
  }
  w.end_object();
  w.end_object();
  return out;
}

Result<RunsIndex> parse_runs_index(std::string_view text) {
  std::optional<std::map<std::string, ipc::RunSummary>> runs;
  json::Decoder d(text);
  TRY(d.record(
      "struct RunsIndex", [&](json::Fields& f) { f.optional("runs", runs); },
      json::RecordOptions{.positional = false}));
  TRY(d.finish());
  RunsIndex index;
  if (!runs) return index;
  for (auto& [key, summary] : *runs) {
    TRY_ASSIGN(util::Uuid id, util::Uuid::parse(key));
    index.runs.insert_or_assign(id, std::move(summary));
  }
  return index;
}

Result<RunsIndex> load_runs_index(const fs::path& runner_dir) {
  fs::path path = runs_index_path(runner_dir);
  std::error_code ec;
  if (!fs::exists(path, ec) || ec) return RunsIndex{};
  auto text = config::detail::read_utf8_file(path);
  if (!text.ok())
    return Err(
        std::move(text).error().context(fmt::format("reading {}", util::path_to_utf8(path))));
  return parse_runs_index(*text);
}

Status update_runs_index(const RunsIndex& index, const fs::path& runner_dir) {
  TRY(config::ensure_runner_dirs(runner_dir));
  return platform::write_atomic(runs_index_path(runner_dir), serialize_runs_index(index),
                                platform::Access::owner_only);
}

std::vector<ipc::RunSummary> list_run_summaries(const RunsIndex& index, std::size_t limit) {
  std::vector<ipc::RunSummary> out;
  out.reserve(index.runs.size());
  for (const auto& kv : index.runs) out.push_back(kv.second);
  std::stable_sort(out.begin(), out.end(), [](const ipc::RunSummary& a, const ipc::RunSummary& b) {
    return a.started_at > b.started_at;
  });
  if (out.size() > limit) out.resize(limit);
  return out;
}

RunsIndex rebuild_runs_index(const fs::path& runner_dir) {
  RunsIndex index;
  std::error_code ec;
  fs::directory_iterator it(config::runner_history_runs_dir(runner_dir), ec);
  if (ec) return index;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != ".jsonl") continue;
    if (auto summary = summary_from_history(entry.path())) {
      index.runs.insert_or_assign(summary->run_id, std::move(*summary));
    }
  }
  return index;
}

void record_run_summary(const fs::path& runner_dir, const util::Uuid& run_id,
                        std::string_view final_status, const util::Clock& clock) {
  ipc::RunSummary summary;
  summary.run_id = run_id;
  summary.status = std::string(final_status);
  // The run's own times, as its history has them: its last attempt's header
  // and the ending written just before this. Now stands in for what the
  // history lacks (a write that failed).
  const util::Timestamp now = clock.now();
  auto outcome = read_history_outcome(run_history_path(runner_dir, run_id));
  summary.started_at = outcome.ok() && outcome->started ? *outcome->started : now;
  summary.ended_at =
      outcome.ok() && !outcome->final_status.empty() && outcome->ended >= summary.started_at
          ? outcome->ended
          : now;

  auto loaded = load_runs_index(runner_dir);
  RunsIndex index;
  if (loaded.ok()) {
    index = std::move(loaded).value();
  } else {
    // Keep the unreadable file for whoever wants to look at it, and rebuild
    // what the history files still know instead of starting from nothing.
    fs::path path = runs_index_path(runner_dir);
    fs::path aside = path;
    aside += fmt::format(".corrupt-{}", clock.now().unix_millis());
    std::error_code ec;
    fs::rename(path, aside, ec);
    util::log::warn(kIndexTarget, "runs index unreadable; set aside and rebuilt from history",
                    {{"path", util::path_to_utf8(path)},
                     {"moved_to", ec ? std::string("(not moved)") : util::path_to_utf8(aside)},
                     {"error", loaded.error()}});
    index = rebuild_runs_index(runner_dir);
  }
  index.runs.insert_or_assign(run_id, std::move(summary));
  if (auto st = update_runs_index(index, runner_dir); !st.ok()) {
    util::log::warn(kIndexTarget, "failed to update runs index",
                    {{"run_id", run_id}, {"error", st.error()}});
  }
}

}  // namespace korvel::run
