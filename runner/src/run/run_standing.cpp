/*
 * Works out where a run stands by asking sources in a fixed order: the in-flight id, the caller's
 * RunEndings, the ending read from the runner directory, then a rebuild from the run's history or
 * the runs index. Both rebuild paths reduce to a status, a time and optional details, and share
 * one mapping from status to cloud message. A status outside that mapping counts as no ending. A
 * history or index that can't be read yields an empty optional, so the next source gets its turn.
 */
#include "run/run_standing.h"

#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <variant>

#include "run/history.h"
#include "run/recovery.h"
#include "run/run_task.h"
#include "run/runs_index.h"

namespace korvel::run {
namespace {

using cloud::ClientMsg;

// A failed footer names no reason: a stop or a restart says so in its
// detail, anything else is the runner's own failure to the cloud.
cloud::FailureReason failure_reason_of(const std::optional<std::string>& detail) {
  // The whole detail must match; a missing detail or one with extra text falls through to
  // Internal.
  if (detail && (*detail == kLostRunDetail || *detail == kInterruptedRunDetail)) {
    return cloud::FailureReason::DaemonRestart;
  }
  return cloud::FailureReason::Internal;
}

// Only completed uses done and only failed uses detail. Any other status gives nullopt, which
// callers take as not ended.
std::optional<ClientMsg> ending_message(const util::Uuid& run_id, const std::string& status,
                                        util::Timestamp at, nlohmann::json done,
                                        std::optional<std::string> detail) {
  if (status == "completed") {
    return ClientMsg(
        ClientMsg::RunCompleted{run_id, std::move(done), at, std::nullopt, std::nullopt});
  }
  if (status == "failed") {
    // Read the reason before detail is moved into the message.
    const cloud::FailureReason reason = failure_reason_of(detail);
    return ClientMsg(
        ClientMsg::RunFailed{run_id, reason, std::move(detail), at, std::nullopt, std::nullopt});
  }
  if (status == "cancelled") {
    return ClientMsg(ClientMsg::RunCancelled{run_id, at, std::nullopt, std::nullopt});
  }
  return std::nullopt;
}

// The line that ended the history's last attempt (from its last header on).
struct HistoryEnding {
  std::string status;
  util::Timestamp at;
  nlohmann::json done;
  std::optional<std::string> detail;
};
// Walks backwards so the newest ending wins, and stops at the last header so an earlier attempt's
// ending is not reported. For header, failed footer, header, the result is nullopt.
std::optional<HistoryEnding> history_ending(const std::filesystem::path& runner_dir,
                                            const util::Uuid& run_id) {
  auto entries = read_run_history_now(run_history_path(runner_dir, run_id));
  if (!entries.ok()) return std::nullopt;
  for (auto it = entries->rbegin(); it != entries->rend(); ++it) {
    if (std::holds_alternative<history::Header>(*it)) break;
    if (const auto* f = std::get_if<history::Footer>(&*it)) {
      return HistoryEnding{f->final_status, f->ts, f->done_payload.value_or(nlohmann::json()),
                           f->error};
    }
    const auto* l = std::get_if<history::Lifecycle>(&*it);
    if (l && l->state == "cancelled") return HistoryEnding{"cancelled", l->ts, nullptr, {}};
  }
  return std::nullopt;
}

std::optional<ClientMsg> from_history(const std::filesystem::path& runner_dir,
                                      const util::Uuid& run_id) {
  std::optional<HistoryEnding> e = history_ending(runner_dir, run_id);
  if (!e) return std::nullopt;
  return ending_message(run_id, e->status, e->at, std::move(e->done), std::move(e->detail));
}

std::optional<ClientMsg> from_index(const std::filesystem::path& runner_dir,
                                    const util::Uuid& run_id) {
  auto index = load_runs_index(runner_dir);
  if (!index.ok()) return std::nullopt;
  auto it = index->runs.find(run_id);
  if (it == index->runs.end()) return std::nullopt;
  const ipc::RunSummary& s = it->second;
  // The index path passes no payload or detail, so a failed run found here gets reason Internal.
  return ending_message(run_id, s.status, s.ended_at.value_or(s.started_at), nullptr, std::nullopt);
}

}  // namespace

std::optional<state::RunEnding> rebuild_run_ending(const std::filesystem::path& runner_dir,
                                                   const util::Uuid& run_id) {
  std::optional<ClientMsg> message = from_history(runner_dir, run_id);
  // Also reached when the history was readable but its last attempt has no recognized ending.
  if (!message) message = from_index(runner_dir, run_id);
  if (!message) return std::nullopt;
  return state::make_run_ending(run_id, std::move(*message));
}

std::optional<util::Timestamp> run_history_ended_at(const std::filesystem::path& runner_dir,
                                                    const util::Uuid& run_id) {
  std::optional<HistoryEnding> e = history_ending(runner_dir, run_id);
  // The message is built only to test that the status is a known ending, then dropped.
  if (!e || !ending_message(run_id, e->status, e->at, nullptr, std::nullopt)) return std::nullopt;
  return e->at;
}

RunStanding run_standing(const std::filesystem::path& runner_dir, const util::Uuid& run_id,
                         const state::RunEndings* endings,
                         const std::optional<util::Uuid>& in_flight) {
  // An empty in_flight never equals run_id. Checking it first keeps a stored ending from hiding a
  // live run.
  if (in_flight == run_id) return {RunStanding::Kind::InFlight, std::nullopt};
  if (endings) {
    if (auto kept = endings->find(run_id)) return {RunStanding::Kind::Ended, std::move(kept)};
  }
  state::RunEndingRead read = state::read_run_ending(runner_dir, run_id);
  if (read.kind == state::RunEndingRead::Kind::Ending) {
    return {RunStanding::Kind::Ended, std::move(read.ending)};
  }
  // Damage is not final: the lookup goes on to the remaining sources.
  if (read.kind == state::RunEndingRead::Kind::Damaged) {
    state::set_aside_run_ending(runner_dir, run_id);
  }
  if (endings) {
    if (auto posted = endings->taken(run_id)) return {RunStanding::Kind::Ended, std::move(posted)};
  }
  if (auto rebuilt = rebuild_run_ending(runner_dir, run_id)) {
    return {RunStanding::Kind::EndedFooterOnly, std::move(rebuilt)};
  }
  return {};
}

}  // namespace korvel::run
