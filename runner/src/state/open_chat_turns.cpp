/*
 * Keeps one JSON record per chat session for the turn still open there, and turns what an earlier
 * process left behind into chat_failed reports. Recording, forgetting and loading each open the
 * same file anew, keyed by session id. At a start, lost_chat_messages joins these records with the
 * admissions and LostChatTurns reduces them to one per session. The report coroutines then claim a
 * session, send its report, forget what it was made from and mark it reported, in that order. The
 * reporting flag, set under the mutex, keeps two reporters off one session.
 */
#include "state/open_chat_turns.h"

#include <algorithm>

#include "state/chat_admissions.h"
#include "state/chat_session.h"
#include "state/record_file.h"
#include "util/async/async.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::state {

namespace {

constexpr std::chrono::seconds kFirstRetry{2};
constexpr std::chrono::seconds kRetryCap{60};

RecordFile open_turns(const std::filesystem::path& runner_dir) {
  return RecordFile(open_chat_turns_path(runner_dir));
}

}  // namespace

std::filesystem::path open_chat_turns_path(const std::filesystem::path& runner_dir) {
  return runner_dir / "chat_turns.json";
}

Status record_open_chat_turn(const std::filesystem::path& runner_dir, const OpenChatTurn& turn) {
  // The time is that of this write: recording the turn again to note its leftovers moves it
  // forward, and forget_open_chat_turn_recorded_by compares against the moved time.
  nlohmann::json record = {{"message_id", turn.message_id.to_string()},
                           {"admitted_at", util::format_rfc3339(util::system_clock().now())}};
  // The three fields go in together or not at all, so a folder or lineage without an agent session
  // is not stored.
  if (!turn.agent_session.empty()) {
    record["agent_session"] = turn.agent_session;
    record["agent_cwd"] = turn.agent_cwd;
    record["lineage"] = turn.lineage;
  }
  return open_turns(runner_dir).put(turn.chat_session_id.to_string(), std::move(record));
}

bool ends_chat_turn(const cloud::ClientMsg& message) {
  if (message.is<cloud::ClientMsg::ChatMessageCompleted>()) return true;
  const auto* failed = message.get_if<cloud::ClientMsg::ChatFailed>();
  // Only this code is exempt: a failure with another one, "daemon_restart" included, ends the
  // turn. A message of another kind gives a null pointer here and so false.
  return failed != nullptr && failed->code != "chat_turn_active";
}

namespace {

void forget_if(const std::filesystem::path& runner_dir, const util::Uuid& session,
               const std::function<bool(const nlohmann::json&)>& only_if) {
  Status removed = open_turns(runner_dir).remove(session.to_string(), only_if);
  // A failed removal goes no further than the log. The callers get no status, and a record left
  // behind is taken for a lost turn by the next load.
  if (!removed.ok()) {
    util::log::warn(kChatLogTarget, "could not forget a closed chat turn",
                    {{"chat_session_id", session.to_string()}, {"error", removed.error().full()}});
  }
}

}  // namespace

void forget_open_chat_turn(const std::filesystem::path& runner_dir, const util::Uuid& session,
                           const std::optional<util::Uuid>& message) {
  std::function<bool(const nlohmann::json&)> only_if;
  if (message) {
    // The id is compared as text, the form it was stored in. A record that is no object matches no
    // message and stays.
    only_if = [want = message->to_string()](const nlohmann::json& record) {
      return record.is_object() && record.value("message_id", "") == want;
    };
  }
  forget_if(runner_dir, session, only_if);
}

void forget_open_chat_turn_recorded_by(const std::filesystem::path& runner_dir,
                                       const util::Uuid& session, util::Timestamp at) {
  forget_if(runner_dir, session, [at](const nlohmann::json& record) {
    if (!record.is_object()) return true;
    // A record without a readable time is an older daemon's: the ending is
    // its turn's, as it was taken to be then.
    auto recorded = util::parse_rfc3339(record.value("admitted_at", ""));
    // An equal time counts as the ending's own turn. With a failure made at 12:00:05, a record of
    // 12:00:00 goes and one of 12:00:07, the session's next turn, stays.
    return !recorded.ok() || *recorded <= at;
  });
}

std::vector<OpenChatTurn> load_open_chat_turns(const std::filesystem::path& runner_dir) {
  std::vector<OpenChatTurn> out;
  auto records = open_turns(runner_dir).load();
  // A failed read gives the same empty list as no open turns; only the log tells them apart.
  if (!records.ok()) {
    util::log::warn(kChatLogTarget, "cannot read the open chat turns",
                    {{"error", records.error().full()}});
    return out;
  }
  for (const auto& [key, record] : *records) {
    auto session = util::Uuid::parse(key);
    auto message =
        util::Uuid::parse(record.is_object() ? record.value("message_id", "") : std::string());
    // A bad key or message id costs only its own entry: the others still load, and the skipped
    // record stays in the file.
    if (!session.ok() || !message.ok()) continue;
    OpenChatTurn turn{*session, *message};
    // Named: clang captures no structured binding.
    const nlohmann::json& fields = record;
    // A missing field and one that is not a string both read as empty, so a record written without
    // leftovers loads without error.
    auto text = [&fields](const char* key) {
      auto it = fields.find(key);
      return it != fields.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    turn.agent_session = text("agent_session");
    turn.agent_cwd = text("agent_cwd");
    turn.lineage = text("lineage");
    out.push_back(std::move(turn));
  }
  return out;
}

std::vector<OpenChatTurn> lost_chat_messages(const std::filesystem::path& runner_dir,
                                             ChatAdmissions* admissions) {
  std::vector<OpenChatTurn> lost = load_open_chat_turns(runner_dir);
  if (!admissions) return lost;
  std::set<util::Uuid> open;
  // The set is by message, not by session. With a turn open for message 11 and admissions waiting
  // for 11 and 12 of the same session, 11 is skipped below as a double and 12 is added behind the
  // turn.
  for (const OpenChatTurn& turn : lost) open.insert(turn.message_id);
  for (OpenChatTurn& waiting : admissions->load()) {
    // Its turn's record, with what its agent left running, speaks for it.
    if (open.count(waiting.message_id) != 0) continue;
    lost.push_back(std::move(waiting));
  }
  return lost;
}

LostChatTurns::LostChatTurns(std::vector<OpenChatTurn> turns) {
  // The first of a session's turns stands for it (its open turn comes before
  // the admissions that waited behind it).
  for (OpenChatTurn& turn : turns) {
    // Copied out first, because the Lost built for the call below has already moved the turn away
    // by the time the key is used.
    const util::Uuid session = turn.chat_session_id;
    sessions_.try_emplace(session, Lost{std::move(turn), false, async::Event()});
  }
}

bool LostChatTurns::empty() const {
  std::lock_guard lock(m_);
  return sessions_.empty();
}

std::optional<OpenChatTurn> LostChatTurns::start_report(const util::Uuid& chat_session_id) {
  std::lock_guard lock(m_);
  auto it = sessions_.find(chat_session_id);
  if (it == sessions_.end() || it->second.reporting) return std::nullopt;
  // Claiming only sets the flag. The entry stays in the map, so empty() is still false and
  // report_of still gives the event while the report is under way.
  it->second.reporting = true;
  return it->second.turn;
}

std::optional<OpenChatTurn> LostChatTurns::start_next_report() {
  std::lock_guard lock(m_);
  // Goes by session id, the map's order, not by the order the turns were loaded in.
  for (auto& [session, lost] : sessions_) {
    if (lost.reporting) continue;
    lost.reporting = true;
    return lost.turn;
  }
  return std::nullopt;
}

void LostChatTurns::reported(const util::Uuid& chat_session_id) {
  std::lock_guard lock(m_);
  auto it = sessions_.find(chat_session_id);
  if (it == sessions_.end()) return;
  // Event and erase happen under one lock, so report_of gives either an event that will be set or
  // none. Those already waiting hold their own copy, which outlives the entry.
  it->second.reported.set();
  sessions_.erase(it);
}

std::optional<async::Event> LostChatTurns::report_of(const util::Uuid& chat_session_id) const {
  std::lock_guard lock(m_);
  auto it = sessions_.find(chat_session_id);
  if (it == sessions_.end()) return std::nullopt;
  return it->second.reported;
}

// The session must have been claimed through start_report or start_next_report; nothing here
// checks it. The parameters are values because the coroutine may run on long after its caller's
// own variables are gone.
boost::asio::awaitable<void> report_lost_chat_turn(std::filesystem::path runner_dir,
                                                   std::shared_ptr<LostChatTurns> lost,
                                                   OutboundSender outbound,
                                                   std::shared_ptr<ChatAdmissions> admissions,
                                                   OpenChatTurn turn) {
  const std::string session = turn.chat_session_id.to_string();
  async::Duration pause = kFirstRetry;
  // One report, whatever the tries: the same key and body on each, so one
  // whose reply was lost after the cloud took it is not taken twice. The key
  // follows from the lost message, so the report of a later start (this one
  // killed before it forgot the record) is the same report too.
  const cloud::RunnerOutbound report{
      util::Uuid::new_v5(turn.chat_session_id, "lost chat turn " + turn.message_id.to_string()),
      cloud::ClientMsg(cloud::ClientMsg::ChatFailed{turn.chat_session_id, "daemon_restart",
                                                    std::string(kLostTurnDetail),
                                                    util::system_clock().now()})};
  for (;;) {
    // Somebody waits for it: never left to a paused link's hold.
    co_await wait_for_link(outbound);
    SendOutcome sent = co_await runner_out_deliver_now(outbound, report);
    if (sent.status.ok()) {
      util::log::info(kChatLogTarget, "reported a chat turn the daemon lost",
                      {{"chat_session_id", session}, {"message_id", turn.message_id}});
      break;
    }
    // A refusal ends the loop as success does, so the records go and the waiters are released
    // instead of the same body being sent forever. A closed queue or a direct sender without a
    // transport also counts as refused.
    if (sent.refused) {
      util::log::warn(kChatLogTarget, "the cloud refused the report of a lost chat turn",
                      {{"chat_session_id", session}, {"error", sent.status.error().full()}});
      break;
    }
    util::log::warn(kChatLogTarget, "could not report a lost chat turn; trying again",
                    {{"chat_session_id", session}, {"error", sent.status.error().full()}});
    co_await async::sleep_for(pause);
    // The pauses run 2, 4, 8, 16, 32 and then 60 seconds, as 64 is cut to the cap.
    pause = std::min<async::Duration>(pause * 2, kRetryCap);
  }
  // Only the record the report was made from: a later turn of the session
  // may have taken its place.
  auto forget = [runner_dir, turn, admissions] {
    forget_open_chat_turn(runner_dir, turn.chat_session_id, turn.message_id);
    // By session, because the one report also answers for the messages that waited behind the
    // turn.
    if (admissions) admissions->session_accounted(turn.chat_session_id);
  };
  co_await async::spawn_blocking(forget);
  // Comes last, so whoever waits on the event goes on only after the forgetting has been tried.
  lost->reported(turn.chat_session_id);
}

boost::asio::awaitable<void> report_lost_chat_turns(std::filesystem::path runner_dir,
                                                    std::shared_ptr<LostChatTurns> lost,
                                                    OutboundSender outbound,
                                                    std::shared_ptr<ChatAdmissions> admissions,
                                                    std::chrono::milliseconds settle) {
  co_await async::sleep_for(settle);
  // Each session is claimed just before its own report. While one is being retried, the later ones
  // stay free for start_report to take.
  while (std::optional<OpenChatTurn> turn = lost->start_next_report()) {
    co_await report_lost_chat_turn(runner_dir, lost, outbound, admissions, std::move(*turn));
  }
}

}  // namespace korvel::state
