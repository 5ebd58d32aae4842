#include "run/recovery.h"

#include <algorithm>
#include <charconv>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <system_error>
#include <utility>

#include "cloud/client_msg.h"
#include "config/paths.h"
#include "platform/append_file.h"
#include "platform/atomic_file.h"
#include "run/history.h"
#include "run/run_standing.h"
#include "run/runs_index.h"
#include "state/run_endings.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/path_text.h"
#include "workspace/agent_group.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRecoveryTarget = "korvel::run::recovery";

bool has_ending(const std::vector<HistoryEntry>& entries) {
  // What the desk's return said of the work may follow the ending.
  auto last = std::find_if_not(entries.rbegin(), entries.rend(), is_work_outcome);
  if (last == entries.rend()) return true;  // nothing was started
  if (std::holds_alternative<history::Footer>(*last)) return true;
  const auto* l = std::get_if<history::Lifecycle>(&*last);
  return l && l->state == "cancelled";
}

// True when the file's last byte is a line feed (or it is empty): a line cut
// short by the kill must not swallow the footer.
bool ends_with_line_feed(const fs::path& path) {
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return true;
  auto size = static_cast<std::streamoff>(in.tellg());
  if (size <= 0) return true;
  in.seekg(size - 1);
  char c = 0;
  in.get(c);
  return c == '\n';
}

Status append_footer(const fs::path& path, util::Timestamp now) {
  auto file = platform::AppendFile::open(path);
  if (!file.ok())
    return Err(std::move(file).error().context("opening " + util::path_to_utf8(path)));
  std::string line = ends_with_line_feed(path) ? "" : "\n";
  history::Footer footer{now, "failed", std::nullopt, std::string(kLostRunDetail)};
  line += serialize_history_entry(HistoryEntry(std::move(footer)));
  line += '\n';
  return file->append(line);
}

// The agent's completion as the last attempt recorded it before its
// end-of-run salvage: the daemon stopped after the agent completed.
std::optional<history::Lifecycle> completion_before_ending(
    const std::vector<HistoryEntry>& entries) {
  for (auto it = entries.rbegin(); it != entries.rend(); ++it) {
    if (std::holds_alternative<history::Header>(*it)) break;
    const auto* l = std::get_if<history::Lifecycle>(&*it);
    if (l && l->state == kAgentCompletedState) return *l;
  }
  return std::nullopt;
}

Status append_completed_footer(const fs::path& path, const history::Lifecycle& completion,
                               util::Timestamp now) {
  auto file = platform::AppendFile::open(path);
  if (!file.ok())
    return Err(std::move(file).error().context("opening " + util::path_to_utf8(path)));
  std::string lines = ends_with_line_feed(path) ? "" : "\n";
  history::Lifecycle interrupted{now, "salvage_interrupted",
                                 std::string(kInterruptedSalvageDetail)};
  lines += serialize_history_entry(HistoryEntry(std::move(interrupted)));
  lines += '\n';
  nlohmann::json payload =
      nlohmann::json::parse(completion.detail.value_or("null"), nullptr, false);
  if (payload.is_discarded()) payload = nullptr;
  history::Footer footer{now, "completed", std::move(payload), std::nullopt};
  lines += serialize_history_entry(HistoryEntry(std::move(footer)));
  lines += '\n';
  return file->append(lines);
}

struct RecordedAgent {
  util::Uuid run_id;
  std::int64_t pgid = 0;
  std::uint64_t start_ticks = 0;
};

std::optional<RecordedAgent> read_run_agent(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object()) return std::nullopt;
  auto run = j.find("run_id");
  auto pgid = j.find("agent_pgid");
  auto ticks = j.find("agent_start_ticks");
  if (run == j.end() || !run->is_string() || pgid == j.end() || !pgid->is_number_integer() ||
      ticks == j.end() || !ticks->is_number_unsigned()) {
    return std::nullopt;
  }
  auto id = util::Uuid::parse(run->get<std::string>());
  if (!id.ok()) return std::nullopt;
  return RecordedAgent{*id, pgid->get<std::int64_t>(), ticks->get<std::uint64_t>()};
}

// The group a run in the runner's own folder left behind, stopped when it
// still is that agent's; the record goes in any case.
void stop_recorded_run_agent(const fs::path& runner_dir) {
  const fs::path file = run_agent_record_path(runner_dir);
  std::error_code ec;
  if (!fs::exists(file, ec)) return;
  if (auto agent = read_run_agent(file)) {
    if (workspace::stop_recorded_agent_group(agent->pgid, agent->start_ticks)) {
      util::log::warn(kRecoveryTarget, "stopped the agent of a lost run in the runner's folder",
                      {{"run_id", agent->run_id}, {"pgid", agent->pgid}});
    }
  }
  fs::remove(file, ec);
}

}  // namespace

fs::path run_agent_record_path(const fs::path& runner_dir) { return runner_dir / "run_agent.json"; }

Status record_run_agent(const fs::path& runner_dir, const util::Uuid& run_id, pid_t agent_pid) {
  std::optional<std::uint64_t> started = workspace::process_start_ticks(agent_pid);
  if (!started) return Err(Error::format("agent process {} is not running", agent_pid));
  // The agent was spawned as the leader of a group of its own: its pid names it.
  nlohmann::ordered_json j = {{"run_id", run_id.to_string()},
                              {"agent_pgid", static_cast<std::int64_t>(agent_pid)},
                              {"agent_start_ticks", *started}};
  std::error_code ec;
  fs::create_directories(runner_dir, ec);
  const fs::path file = run_agent_record_path(runner_dir);
  return platform::write_atomic(file, j.dump() + "\n")
      .context("writing " + util::path_to_utf8(file));
}

void forget_run_agent(const fs::path& runner_dir, const util::Uuid& run_id) {
  const fs::path file = run_agent_record_path(runner_dir);
  auto agent = read_run_agent(file);
  if (agent && agent->run_id != run_id) return;
  std::error_code ec;
  fs::remove(file, ec);
}

state::PendingRecords pending_runs(const fs::path& runner_dir) {
  return state::run_pending_records(runner_dir);
}

namespace {

// The run's history grows by a header when an attempt begins: its size at
// the admission tells a rerun that began from one lost before its header.
std::uintmax_t history_size(const fs::path& runner_dir, const util::Uuid& run_id) {
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(run_history_path(runner_dir, run_id), ec);
  return ec ? 0 : size;
}

// The history has grown since the record was written: the admitted attempt
// began (and wrote what follows its header there).
bool began_after(const fs::path& runner_dir, const state::PendingRecord& record) {
  std::uintmax_t admitted_at = 0;
  const char* first = record.data.data();
  std::from_chars(first, first + record.data.size(), admitted_at);
  return history_size(runner_dir, record.id) > admitted_at;
}

}  // namespace

Status record_admitted_run(const fs::path& runner_dir, const util::Uuid& run_id) {
  const std::string size = std::to_string(history_size(runner_dir, run_id));
  return pending_runs(runner_dir).put({run_id, std::string(kRunAdmitted), size});
}

void forget_admitted_run(const fs::path& runner_dir, const util::Uuid& run_id) {
  const state::PendingRecords records = pending_runs(runner_dir);
  auto record = records.get(run_id);
  if (record && record->state == kRunAdmitted) records.remove(run_id);
}

bool LostRuns::claim(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  return ids_.erase(run_id) != 0;
}

bool LostRuns::contains(const util::Uuid& run_id) const {
  std::lock_guard lock(m_);
  return ids_.count(run_id) != 0;
}

std::vector<util::Uuid> LostRuns::take_all() {
  std::lock_guard lock(m_);
  std::vector<util::Uuid> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}

void LostRuns::put_back(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  ids_.insert(run_id);
}

void LostRuns::reported(const util::Uuid& run_id) {
  const state::PendingRecords records = pending_runs(runner_dir_);
  // A run handed out again meanwhile keeps the record its new admission wrote.
  auto record = records.get(run_id);
  if (record && (record->state == kRunLost || record->state == kRunLostCompleted)) {
    records.remove(run_id);
  }
}

bool LostRuns::empty() const {
  std::lock_guard lock(m_);
  return ids_.empty();
}

bool LostRuns::start_reporting() {
  std::lock_guard lock(m_);
  return !std::exchange(reporting_, true);
}

void LostRuns::stop_reporting() {
  std::lock_guard lock(m_);
  reporting_ = false;
}

namespace {

// The history's last attempt has no ending: its footer is written and the
// index says failed. False when the file could not be closed.
bool close_open_history(const fs::path& runner_dir, const fs::path& file,
                        const util::Uuid& run_id) {
  Status st = append_footer(file, util::system_clock().now());
  if (!st.ok()) {
    util::log::warn(kRecoveryTarget, "could not close the history of a lost run",
                    {{"run_id", run_id}, {"error", st.error()}});
    return false;
  }
  record_run_summary(runner_dir, run_id, "failed");
  util::log::warn(kRecoveryTarget, "closed a run the daemon lost", {{"run_id", run_id}});
  return true;
}

// The agent had completed when the daemon stopped (during the salvage or
// before the footer): the run is closed as completed; the desk, still
// leased on disk, is salvaged again when its pool adopts it.
bool close_completed_history(const fs::path& runner_dir, const fs::path& file,
                             const util::Uuid& run_id, const history::Lifecycle& completion) {
  Status st = append_completed_footer(file, completion, util::system_clock().now());
  if (!st.ok()) {
    util::log::warn(kRecoveryTarget, "could not close the history of a lost run",
                    {{"run_id", run_id}, {"error", st.error()}});
    return false;
  }
  record_run_summary(runner_dir, run_id, "completed");
  util::log::warn(kRecoveryTarget, "closed a completed run the daemon lost during its ending",
                  {{"run_id", run_id}});
  return true;
}

}  // namespace

std::optional<LostCompletion> lost_run_completion(const fs::path& runner_dir,
                                                  const util::Uuid& run_id) {
  auto record = pending_runs(runner_dir).get(run_id);
  if (!record || record->state != kRunLostCompleted) return std::nullopt;
  auto entries = read_run_history_now(run_history_path(runner_dir, run_id));
  if (!entries.ok()) return std::nullopt;
  const history::Footer* footer = nullptr;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (std::holds_alternative<history::Header>(*it)) break;
    if (const auto* f = std::get_if<history::Footer>(&*it); f && !footer) footer = f;
    const auto* l = std::get_if<history::Lifecycle>(&*it);
    if (footer && footer->final_status == "completed" && l && l->state == kAgentCompletedState) {
      // The agent's end, not the restart's.
      return LostCompletion{footer->done_payload.value_or(nlohmann::json()), l->ts};
    }
  }
  return std::nullopt;
}

std::vector<util::Uuid> close_lost_runs(const fs::path& runner_dir) {
  stop_recorded_run_agent(runner_dir);
  const state::PendingRecords records = pending_runs(runner_dir);
  std::set<util::Uuid> lost;
  auto mark_lost = [&](const util::Uuid& run_id, std::string_view how) {
    Status kept = records.put({run_id, std::string(how), {}});
    if (!kept.ok()) {
      util::log::warn(kRecoveryTarget, "could not keep a lost run's pending report",
                      {{"run_id", run_id}, {"error", kept.error()}});
    }
    lost.insert(run_id);
  };
  // Every history whose last attempt has no ending.
  std::error_code ec;
  fs::directory_iterator it(config::runner_history_runs_dir(runner_dir), ec);
  for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const fs::path file = it->path();
    if (file.extension() != ".jsonl") continue;
    auto run_id = util::Uuid::parse(util::path_to_utf8(file.stem()));
    if (!run_id.ok()) continue;
    auto entries = read_run_history_now(file);
    if (!entries.ok() || has_ending(*entries)) continue;
    // Its ending is known and waits for the cloud (its footer did not make
    // it to the disk): that ending is what the cloud hears.
    if (auto record = records.get(*run_id); record && record->state == state::kRunEnding) continue;
    if (auto completion = completion_before_ending(*entries)) {
      if (close_completed_history(runner_dir, file, *run_id, *completion)) {
        mark_lost(*run_id, kRunLostCompleted);
      }
      continue;
    }
    if (close_open_history(runner_dir, file, *run_id)) mark_lost(*run_id, kRunLost);
  }
  // Admitted runs: lost before their attempt wrote its header (a rerun's
  // history may hold an earlier attempt's ending), or ended; and the lost
  // runs an earlier start could not report.
  for (const state::PendingRecord& record : records.list()) {
    if (lost.count(record.id) != 0 || record.state == state::kRunEnding) continue;
    if (record.state == kRunLost || record.state == kRunLostCompleted) {
      lost.insert(record.id);
    } else if (began_after(runner_dir, record)) {
      // Its attempt's history has its ending, but no ending record was
      // written (the daemon died first, or the disk refused it): the
      // ending is rebuilt from the footer and waits for the cloud.
      std::optional<state::RunEnding> rebuilt = rebuild_run_ending(runner_dir, record.id);
      Status kept = rebuilt ? state::keep_run_ending(runner_dir, *rebuilt) : ok_status();
      if (!kept.ok()) {
        util::log::warn(kRecoveryTarget, "could not keep the rebuilt ending of a run",
                        {{"run_id", record.id}, {"error", kept.error()}});
      } else if (rebuilt) {
        util::log::info(kRecoveryTarget, "rebuilt a run's ending from its history",
                        {{"run_id", record.id}});
      } else {
        records.remove(record.id);
      }
    } else {
      record_run_summary(runner_dir, record.id, "failed");
      util::log::warn(kRecoveryTarget, "closed a run the daemon lost before it began",
                      {{"run_id", record.id}});
      mark_lost(record.id, kRunLost);
    }
  }
  return {lost.begin(), lost.end()};
}

namespace {

// What the cloud hears of a lost run: its completion as its history recorded
// it, else that the daemon's restart failed it.
cloud::ClientMsg lost_run_report(const util::Uuid& run_id,
                                 std::optional<LostCompletion> completion) {
  if (completion) {
    return cloud::ClientMsg(
        cloud::ClientMsg::RunCompleted{run_id, std::move(completion->done_payload),
                                       completion->ended_at, std::nullopt, std::nullopt});
  }
  cloud::ClientMsg::RunFailed failed;
  failed.run_id = run_id;
  failed.reason = cloud::FailureReason::DaemonRestart;
  failed.detail = std::string(kLostRunDetail);
  failed.ended_at = util::system_clock().now();
  return cloud::ClientMsg(std::move(failed));
}

}  // namespace

boost::asio::awaitable<void> report_lost_runs(std::shared_ptr<LostRuns> lost,
                                              state::OutboundSender outbound) {
  struct Reporting {
    LostRuns& lost;
    ~Reporting() { lost.stop_reporting(); }
  } reporting{*lost};
  co_await async::sleep_for(kRedeliverySettle);
  // Each run's report as first made: a try whose answer was lost may have
  // reached the cloud, and the cloud replays a key only with the same body
  // (a failed report made again would carry another time).
  std::map<util::Uuid, cloud::ClientMsg> made;
  for (;;) {
    for (const util::Uuid& run_id : lost->take_all()) {
      auto report_of = made.find(run_id);
      if (report_of == made.end()) {
        const fs::path runner_dir = lost->runner_dir();
        auto read = [runner_dir, run_id] { return lost_run_completion(runner_dir, run_id); };
        std::optional<LostCompletion> completion = co_await async::spawn_blocking(read);
        report_of = made.emplace(run_id, lost_run_report(run_id, std::move(completion))).first;
      }
      const std::string_view reported = report_of->second.is<cloud::ClientMsg::RunCompleted>()
                                            ? "reported a lost run as completed"
                                            : "reported a lost run as failed";
      // Never into the hold of a disconnected link: the record goes only
      // once the cloud has the report.
      // Under the ending's key: the cloud hears one ending of the run.
      cloud::RunnerOutbound report{state::run_ending_key(run_id), report_of->second};
      state::SendOutcome sent = co_await state::runner_out_deliver_now(outbound, std::move(report));
      if (!sent.status.ok() && !sent.refused) {
        util::log::warn(kRecoveryTarget, "failed to report a lost run; will try again",
                        {{"run_id", run_id}, {"error", sent.status.error()}});
        lost->put_back(run_id);
        continue;
      }
      // A refusal is the cloud's last word on it, as for any run's ending:
      // sent again every 30 s it would be refused for ever.
      made.erase(run_id);
      const util::Uuid id = run_id;
      auto forget = [lost, id] { lost->reported(id); };
      co_await async::spawn_blocking(forget);
      if (sent.status.ok()) {
        util::log::info(kRecoveryTarget, reported, {{"run_id", run_id}});
      } else {
        util::log::warn(kRecoveryTarget, "the cloud refused a lost run's report; dropped",
                        {{"run_id", run_id}, {"error", sent.status.error()}});
      }
    }
    if (lost->empty()) co_return;
    co_await async::sleep_for(kLostRunRetry);
  }
}

}  // namespace korvel::run
