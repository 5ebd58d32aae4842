// The chat turns a daemon admitted and has not closed with the cloud, kept in
// the runner's folder ("chat_turns.json", one record per chat session: a
// session runs one turn at a time). A turn is recorded before its agent
// starts and forgotten once the cloud has its ending (chat_message_completed
// or chat_failed); a daemon killed in between leaves the record, and the next
// start closes the turn with chat_failed "daemon_restart", retried until the
// cloud takes it.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client_msg.h"
#include "state/outbound_sender.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

// The failure detail of a turn its daemon did not live to end.
inline constexpr std::string_view kLostTurnDetail =
    "the daemon stopped during the chat turn; closed when it started again";

std::filesystem::path open_chat_turns_path(const std::filesystem::path& runner_dir);

struct OpenChatTurn {
  util::Uuid chat_session_id;
  util::Uuid message_id;
  // What the turn's agent leaves running outside its own processes (an
  // OpenClaw chat's acpx session: its name, folder and lineage tag), noted
  // once the agent has started; empty when nothing.
  std::string agent_session{};
  std::string agent_cwd{};
  std::string lineage{};
};

// Blocking; replaces the session's record (a turn's agent leftovers are
// noted by recording it again).
Status record_open_chat_turn(const std::filesystem::path& runner_dir, const OpenChatTurn& turn);
// Whether `message` ends the turn it belongs to: the record goes once the
// cloud has it. A "chat_turn_active" refusal of a second message does not.
bool ends_chat_turn(const cloud::ClientMsg& message);
// Blocking; forgets the session's turn (only the one of `message` when
// given: a later turn of the session may have taken its place). Failures are
// logged.
void forget_open_chat_turn(const std::filesystem::path& runner_dir, const util::Uuid& session,
                           const std::optional<util::Uuid>& message = std::nullopt);
// Blocking; the turns recorded (none when the file is missing; an unreadable
// file is logged and left alone).
std::vector<OpenChatTurn> load_open_chat_turns(const std::filesystem::path& runner_dir);

class ChatAdmissions;

// The lost turns of one runner not yet reported to the cloud: those on record
// here, and the admitted messages no session took (ChatAdmissions), which
// were lost before their turn began.
class LostChatTurns {
 public:
  explicit LostChatTurns(std::vector<OpenChatTurn> turns);
  // The cloud spoke to the session again with a new message: the session
  // lives on there, and a report would end its new turn. True when the
  // session had a lost turn.
  bool claim(const util::Uuid& chat_session_id);
  std::vector<OpenChatTurn> take_all();
  bool empty() const;

 private:
  mutable std::mutex m_;
  std::vector<OpenChatTurn> turns_;
};

// Waits `settle` (the session open's redelivery comes right behind its
// welcome), then sends chat_failed ("daemon_restart") once for each session
// with a lost turn nobody claimed, trying again with a growing pause until
// the cloud takes it or refuses it outright, and forgets the session's
// records then (`admissions` may be null). The turns' agent conversations
// are left alone: the chat goes on.
boost::asio::awaitable<void> report_lost_chat_turns(std::filesystem::path runner_dir,
                                                    std::shared_ptr<LostChatTurns> lost,
                                                    OutboundSender outbound,
                                                    std::shared_ptr<ChatAdmissions> admissions,
                                                    std::chrono::milliseconds settle);

}  // namespace korvel::state
