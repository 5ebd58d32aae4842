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
  nlohmann::json record = {{"message_id", turn.message_id.to_string()},
                           {"admitted_at", util::format_rfc3339(util::system_clock().now())}};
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
  return failed != nullptr && failed->code != "chat_turn_active";
}

void forget_open_chat_turn(const std::filesystem::path& runner_dir, const util::Uuid& session,
                           const std::optional<util::Uuid>& message) {
  std::function<bool(const nlohmann::json&)> only_if;
  if (message) {
    only_if = [want = message->to_string()](const nlohmann::json& record) {
      return record.is_object() && record.value("message_id", "") == want;
    };
  }
  Status removed = open_turns(runner_dir).remove(session.to_string(), only_if);
  if (!removed.ok()) {
    util::log::warn(kChatLogTarget, "could not forget a closed chat turn",
                    {{"chat_session_id", session.to_string()}, {"error", removed.error().full()}});
  }
}

std::vector<OpenChatTurn> load_open_chat_turns(const std::filesystem::path& runner_dir) {
  std::vector<OpenChatTurn> out;
  auto records = open_turns(runner_dir).load();
  if (!records.ok()) {
    util::log::warn(kChatLogTarget, "cannot read the open chat turns",
                    {{"error", records.error().full()}});
    return out;
  }
  for (const auto& [key, record] : *records) {
    auto session = util::Uuid::parse(key);
    auto message =
        util::Uuid::parse(record.is_object() ? record.value("message_id", "") : std::string());
    if (!session.ok() || !message.ok()) continue;
    OpenChatTurn turn{*session, *message};
    // Named: clang captures no structured binding.
    const nlohmann::json& fields = record;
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

LostChatTurns::LostChatTurns(std::vector<OpenChatTurn> turns) : turns_(std::move(turns)) {}

bool LostChatTurns::claim(const util::Uuid& chat_session_id) {
  std::lock_guard lock(m_);
  return std::erase_if(turns_, [&](const OpenChatTurn& t) {
           return t.chat_session_id == chat_session_id;
         }) != 0;
}

std::vector<OpenChatTurn> LostChatTurns::take_all() {
  std::lock_guard lock(m_);
  return std::exchange(turns_, {});
}

bool LostChatTurns::empty() const {
  std::lock_guard lock(m_);
  return turns_.empty();
}

boost::asio::awaitable<void> report_lost_chat_turns(std::filesystem::path runner_dir,
                                                    std::shared_ptr<LostChatTurns> lost,
                                                    OutboundSender outbound,
                                                    std::shared_ptr<ChatAdmissions> admissions,
                                                    std::chrono::milliseconds settle) {
  co_await async::sleep_for(settle);
  std::set<util::Uuid> reported;
  for (const OpenChatTurn& turn : lost->take_all()) {
    // One report ends the session's turn, however many messages it lost.
    if (!reported.insert(turn.chat_session_id).second) continue;
    const std::string session = turn.chat_session_id.to_string();
    async::Duration pause = kFirstRetry;
    for (;;) {
      cloud::ClientMsg::ChatFailed failed{turn.chat_session_id, "daemon_restart",
                                          std::string(kLostTurnDetail), util::system_clock().now()};
      SendOutcome sent = co_await runner_out_deliver(outbound, cloud::ClientMsg(std::move(failed)));
      if (sent.status.ok()) {
        util::log::info(kChatLogTarget, "reported a chat turn the daemon lost",
                        {{"chat_session_id", session}, {"message_id", turn.message_id}});
        break;
      }
      if (sent.refused) {
        util::log::warn(kChatLogTarget, "the cloud refused the report of a lost chat turn",
                        {{"chat_session_id", session}, {"error", sent.status.error().full()}});
        break;
      }
      util::log::warn(kChatLogTarget, "could not report a lost chat turn; trying again",
                      {{"chat_session_id", session}, {"error", sent.status.error().full()}});
      co_await async::sleep_for(pause);
      pause = std::min<async::Duration>(pause * 2, kRetryCap);
    }
    // Only the record the report was made from: a later turn of the session
    // may have taken its place.
    auto forget = [runner_dir, turn, admissions] {
      forget_open_chat_turn(runner_dir, turn.chat_session_id, turn.message_id);
      if (admissions) admissions->session_accounted(turn.chat_session_id);
    };
    co_await async::spawn_blocking(forget);
  }
}

}  // namespace korvel::state
