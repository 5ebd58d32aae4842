#include "run/work_outcome.h"

#include <system_error>

#include "platform/append_file.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"

namespace korvel::run {
namespace {

constexpr std::string_view kOutcomeTarget = "korvel::history::jsonl";

boost::asio::awaitable<void> append_lines(HistoryWriter& history,
                                          std::vector<history::Lifecycle> lines) {
  for (history::Lifecycle& line : lines) {
    HistoryEntry entry(std::move(line));
    (void)co_await append_history_entry(history, std::move(entry));
  }
}

// What the salvage commit's line says after "<ref> <commit>".
std::string work_notes(const workspace::ReturnedWork& returned, const WorkOutcomeSource& source) {
  const workspace::SalvagedWork& work = *returned.work;
  std::string notes = source.at_return ? "; committed at the desk's return" : "";
  // origin's URLs an agent changed were not followed, and a head on a branch
  // that is not the run's was not pushed: the history says so.
  if (work.origin_change) notes += "; " + *work.origin_change;
  if (work.moved_from) {
    notes += fmt::format(
        "; the desk's head named refs/heads/{}, which is not the run's branch: the work went "
        "to refs/heads/{} instead and refs/heads/{} was not pushed",
        *work.moved_from, work.branch, *work.moved_from);
  }
  return notes;
}

}  // namespace

std::vector<history::Lifecycle> work_outcome_lines(const workspace::ReturnedWork& returned,
                                                   const WorkOutcomeSource& source,
                                                   util::Timestamp now) {
  std::vector<history::Lifecycle> out;
  // What the run committed on its own branch, when the salvage went
  // elsewhere or there was nothing to commit, was pushed with it.
  std::string branch_note;
  if (returned.branch_push_error && source.run_branch) {
    branch_note = fmt::format("; refs/heads/{} not pushed: {}", *source.run_branch,
                              returned.branch_push_error->full());
  }
  const std::string put_back_note = workspace::put_back_note(returned.put_back);
  const std::string desk = util::path_to_utf8(source.desk);
  if (!returned.salvage.ok()) {
    // A return that fails again (a set-aside desk is tried after each
    // back-off) changes nothing the run's end did not say.
    if (source.at_return) return out;
    out.push_back({now, "salvage_failed",
                   fmt::format("{}; the work stays in {} for the desk's return{}",
                               returned.salvage.error().full(), desk, put_back_note)});
    return out;
  }
  if (returned.work) {
    const workspace::SalvagedWork& work = *returned.work;
    const std::string head = fmt::format("refs/heads/{} {}", work.branch, work.sha.value_or("HEAD"));
    const std::string notes = work_notes(returned, source) + branch_note + put_back_note;
    if (work.push_error) {
      // Not on origin: whoever reads the history must look in the clone.
      out.push_back({now, "salvaged_locally",
                     fmt::format("{}; the push to origin failed: {}{}", head,
                                 work.push_error->full(), notes)});
    } else {
      out.push_back({now, "salvaged", head + notes});
    }
  } else if (!returned.put_back.empty() && !source.at_return) {
    // Nothing to keep, but what the agent wrote into the clone's
    // configuration was put back: the run's history names it. (The desk's
    // return leaves that to the next run's history.)
    out.push_back({now, "config_put_back", put_back_note.substr(2)});
  }
  if (source.at_return) {
    // Work the run's end committed but could not push is on origin now.
    for (const workspace::ReturnedWork::Brought& b : returned.brought) {
      if (returned.work && b.branch == returned.work->branch) continue;
      out.push_back({now, "salvaged",
                     fmt::format("refs/heads/{} {}; pushed to origin at the desk's return",
                                 b.branch, b.sha)});
    }
  }
  return out;
}

boost::asio::awaitable<void> record_work_outcome(HistoryWriter& history,
                                                 const workspace::ReturnedWork& returned,
                                                 const WorkOutcomeSource& source) {
  std::vector<history::Lifecycle> lines =
      work_outcome_lines(returned, source, util::system_clock().now());
  co_await append_lines(history, std::move(lines));
}

namespace {

// The history file of run `run_id` among the runner folders in
// `runners_dir`; none when no runner has one.
std::optional<std::filesystem::path> run_history_in(const std::filesystem::path& runners_dir,
                                                    const util::Uuid& run_id) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(runners_dir, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::filesystem::path file = run_history_path(it->path(), run_id);
    std::error_code exists_ec;
    if (std::filesystem::is_regular_file(file, exists_ec)) return file;
  }
  return std::nullopt;
}

// A coroutine of its own, its arguments in its frame: the report's closure
// only starts it.
boost::asio::awaitable<void> record_at_return(std::filesystem::path runners_dir,
                                              workspace::ReturnedFrom from,
                                              workspace::ReturnedWork returned) {
  const WorkOutcomeSource source{from.folder, from.branch, true};
  std::vector<history::Lifecycle> lines =
      work_outcome_lines(returned, source, util::system_clock().now());
  if (lines.empty()) co_return;
  auto find = [runners_dir, run_id = from.holder] { return run_history_in(runners_dir, run_id); };
  const std::optional<std::filesystem::path> path = co_await async::spawn_blocking(find);
  if (!path) co_return;
  auto open = [file = *path] { return platform::AppendFile::open(file); };
  auto file = co_await async::spawn_blocking(open);
  if (!file.ok()) {
    util::log::warn(kOutcomeTarget, "could not record where the desk's return took a run's work",
                    {{"run_id", from.holder}, {"error", file.error()}});
    co_return;
  }
  HistoryWriter history(*path, std::move(file).value());
  co_await append_lines(history, std::move(lines));
}

}  // namespace

workspace::ReturnReport run_history_report(std::filesystem::path runners_dir) {
  return [runners_dir = std::move(runners_dir)](const workspace::ReturnedFrom& from,
                                                const workspace::ReturnedWork& returned) {
    return record_at_return(runners_dir, from, returned);
  };
}

}  // namespace korvel::run
