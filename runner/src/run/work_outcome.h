// Where a pooled run's uncommitted work went, as the run's history records
// it. The run's end (after its salvage) and the desk's return (after its
// pushes, which may bring to origin what the run's end could not) both record
// through record_work_outcome. The history is only appended to, so a later
// line supersedes an earlier one: the last work-outcome line of a run's last
// attempt (is_work_outcome) says where its work is.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "run/history.h"
#include "util/time.h"
#include "util/uuid.h"
#include "workspace/work_return.h"

namespace korvel::run {

// Whose work, and which return of it.
struct WorkOutcomeSource {
  std::filesystem::path desk;             // where the run worked
  std::optional<std::string> run_branch;  // the run's own branch
  // The desk's return, after the run's end: written after the run's footer.
  bool at_return = false;
};

// The lines for `returned`: "salvaged" (pushed to origin), "salvaged_locally"
// (committed, the push failed); at the run's end also "salvage_failed" (the
// work is still in the desk) and "config_put_back" (nothing to commit but the
// configuration put back); at a return also one "salvaged" line per branch
// whose push brought origin the work an earlier push could not. None when
// there is nothing to say (a return that failed, or pushed nothing new).
std::vector<history::Lifecycle> work_outcome_lines(const workspace::ReturnedWork& returned,
                                                   const WorkOutcomeSource& source,
                                                   util::Timestamp now);

// Appends them; a lost line never changes the run's course.
boost::asio::awaitable<void> record_work_outcome(HistoryWriter& history,
                                                 const workspace::ReturnedWork& returned,
                                                 const WorkOutcomeSource& source);

// The pools' report (start_worktree_pool) for the runners whose folders are
// in `runners_dir` (config::runners_data_dir): a return of a desk a run held
// records in that run's history what it did with the run's work. A holder
// without a history there (a chat, a run that failed before its history
// opened) gets nothing.
workspace::ReturnReport run_history_report(std::filesystem::path runners_dir);

}  // namespace korvel::run
