#include "run/recovery.h"

#include <fstream>
#include <system_error>

#include "cloud/client_msg.h"
#include "config/paths.h"
#include "platform/append_file.h"
#include "run/history.h"
#include "run/runs_index.h"
#include "util/async/async.h"
#include "util/log.h"

namespace korvel::run {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kRecoveryTarget = "korvel::run::recovery";

bool has_ending(const std::vector<HistoryEntry>& entries) {
  if (entries.empty()) return true;  // nothing was started
  const HistoryEntry& last = entries.back();
  if (std::holds_alternative<history::Footer>(last)) return true;
  const auto* l = std::get_if<history::Lifecycle>(&last);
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
  if (!file.ok()) return Err(std::move(file).error().context("opening " + path.string()));
  std::string line = ends_with_line_feed(path) ? "" : "\n";
  history::Footer footer{now, "failed", std::nullopt, std::string(kLostRunDetail)};
  line += serialize_history_entry(HistoryEntry(std::move(footer)));
  line += '\n';
  return file->append(line);
}

}  // namespace

void LostRuns::claim(const util::Uuid& run_id) {
  std::lock_guard lock(m_);
  ids_.erase(run_id);
}

std::vector<util::Uuid> LostRuns::take_all() {
  std::lock_guard lock(m_);
  std::vector<util::Uuid> out(ids_.begin(), ids_.end());
  ids_.clear();
  return out;
}

bool LostRuns::empty() const {
  std::lock_guard lock(m_);
  return ids_.empty();
}

std::vector<util::Uuid> close_lost_runs(const fs::path& runner_dir) {
  std::vector<util::Uuid> closed;
  auto index = load_runs_index(runner_dir);
  std::error_code ec;
  fs::directory_iterator it(config::runner_history_runs_dir(runner_dir), ec);
  if (ec) return closed;
  for (const fs::directory_entry& entry : it) {
    if (entry.path().extension() != ".jsonl") continue;
    auto run_id = util::Uuid::parse(entry.path().stem().string());
    if (!run_id.ok()) continue;
    if (index.ok() && index->runs.count(*run_id) != 0) continue;  // it ended
    auto entries = read_run_history_now(entry.path());
    if (!entries.ok() || has_ending(*entries)) continue;
    Status st = append_footer(entry.path(), util::system_clock().now());
    if (!st.ok()) {
      util::log::warn(kRecoveryTarget, "could not close the history of a lost run",
                      {{"run_id", *run_id}, {"error", st.error()}});
      continue;
    }
    record_run_summary(runner_dir, *run_id, "failed");
    util::log::warn(kRecoveryTarget, "closed a run the daemon lost", {{"run_id", *run_id}});
    closed.push_back(*run_id);
  }
  return closed;
}

boost::asio::awaitable<void> report_lost_runs(std::shared_ptr<LostRuns> lost,
                                              state::OutboundSender outbound) {
  co_await async::sleep_for(kRedeliverySettle);
  for (const util::Uuid& run_id : lost->take_all()) {
    cloud::ClientMsg::RunFailed failed;
    failed.run_id = run_id;
    failed.reason = cloud::FailureReason::DaemonRestart;
    failed.detail = std::string(kLostRunDetail);
    failed.ended_at = util::system_clock().now();
    Status sent = co_await state::runner_out_send(outbound, cloud::ClientMsg(std::move(failed)));
    if (!sent.ok()) {
      util::log::warn(kRecoveryTarget, "failed to report a lost run",
                      {{"run_id", run_id}, {"error", sent.error()}});
    } else {
      util::log::info(kRecoveryTarget, "reported a lost run as failed", {{"run_id", run_id}});
    }
  }
}

}  // namespace korvel::run
