// A runner's index of finished runs: history/runs_index.json beside the
// history files, mapping each run id to its summary. The run task records its
// run when it ends; the IPC service lists and looks up runs through it.
//
// The file is replaced whole and atomically (a unique temporary file, synced,
// then renamed), so a reader sees the old or the new index. An index that
// cannot be read or parsed is never silently emptied: recording a run sets it
// aside as runs_index.json.corrupt-<time> (with a warning) and rebuilds the
// index from the history files before adding the run.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/run_summary.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::run {

struct RunsIndex {
  std::map<util::Uuid, ipc::RunSummary> runs;  // in run-id (byte) order
  bool operator==(const RunsIndex&) const = default;
};

// runner folder/history/runs_index.json
std::filesystem::path runs_index_path(const std::filesystem::path& runner_dir);

// The pretty text of the file (two-space indent, no final line feed).
std::string serialize_runs_index(const RunsIndex& index);
Result<RunsIndex> parse_runs_index(std::string_view text);

// A missing file is an empty index. Errors: "reading {path}", or the parser's.
// Blocking.
Result<RunsIndex> load_runs_index(const std::filesystem::path& runner_dir);
// Creates the runner's folders, then replaces the file atomically. Blocking.
Status update_runs_index(const RunsIndex& index, const std::filesystem::path& runner_dir);

// The summaries newest `started_at` first (ties in run-id order), at most `limit`.
std::vector<ipc::RunSummary> list_run_summaries(const RunsIndex& index, std::size_t limit);

// The index as the history files tell it: one summary per file whose run
// ended (a footer, or a "cancelled" line), started at its last header and
// ended at that line.
RunsIndex rebuild_runs_index(const std::filesystem::path& runner_dir);

// The run task's last step: load (or set aside and rebuild), insert the run
// with the given final status, started and ended when its history says (its
// last header; the ending written before this call), now for what the history
// lacks, and write the file. Failures are logged, never returned. Blocking.
void record_run_summary(const std::filesystem::path& runner_dir, const util::Uuid& run_id,
                        std::string_view final_status,
                        const util::Clock& clock = util::system_clock());

}  // namespace korvel::run
