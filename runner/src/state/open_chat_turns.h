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
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cloud/client_msg.h"
#include "state/outbound_sender.h"
#include "util/async/notify.h"
#include "util/result.h"
#include "util/time.h"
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
// Blocking; forgets the session's turn if it was recorded at or before `at`
// (a turn recorded later stays). Failures are logged.
void forget_open_chat_turn_recorded_by(const std::filesystem::path& runner_dir,
                                       const util::Uuid& session, util::Timestamp at);
// Blocking; the turns recorded (none when the file is missing; an unreadable
// file is logged and left alone).
std::vector<OpenChatTurn> load_open_chat_turns(const std::filesystem::path& runner_dir);

class ChatAdmissions;

// Blocking; once, at a runner's start, before its first message: what a
// killed daemon left of the chat messages it admitted, read from every record
// that speaks of one (the open turns with what their agents left running,
// and the admissions; `admissions` may be null), one entry per message whose
// turn's ending never reached the cloud.
//
// The rule rests on one premise: each record is on disk before the step it
// answers for (an admission before the message's acknowledgement is queued,
// a turn's record before its agent is prompted and again, with what the
// agent leaves running, before that can outlive the daemon; the admission's
// "taken" mark only once the turn's record is written), and a turn's record
// goes only once the cloud has the turn's ending. So whatever the moment of
// a kill, an admitted message is either on record as taken with no turn open
// (its ending reached the cloud: nothing to do, and an offer of it again is
// acknowledged) or it is here: as an untaken admission (lost before its turn
// began), as an open turn (lost mid-turn), or as both (lost between the
// turn's record and the taken mark: one entry, the turn's). A write the disk
// refused breaks the premise; its writer says so at the time.
std::vector<OpenChatTurn> lost_chat_messages(const std::filesystem::path& runner_dir,
                                             ChatAdmissions* admissions);

// The lost turns of one runner, by session: each session with one is
// reported to the cloud once (chat_failed "daemon_restart" names no message,
// so one report ends the session's turn however many messages it lost).
class LostChatTurns {
 public:
  explicit LostChatTurns(std::vector<OpenChatTurn> turns);
  // Whether every session's report has been made.
  bool empty() const;
  // The session's turn to report, when it has one nobody reports yet: the
  // caller reports it and calls reported().
  std::optional<OpenChatTurn> start_report(const util::Uuid& chat_session_id);
  // start_report for the first session with a turn nobody reports yet.
  std::optional<OpenChatTurn> start_next_report();
  // The session's report reached the cloud, or the cloud refused it.
  void reported(const util::Uuid& chat_session_id);
  // Set once the session's lost turn is reported; none when it has none
  // left to report.
  std::optional<async::Event> report_of(const util::Uuid& chat_session_id) const;

 private:
  struct Lost {
    OpenChatTurn turn;
    bool reporting = false;
    async::Event reported;
  };
  mutable std::mutex m_;
  std::map<util::Uuid, Lost> sessions_;
};

// Sends the lost turn's chat_failed ("daemon_restart"), trying again with a
// growing pause until the cloud takes it or refuses it outright, then forgets
// the records it was made from and marks it reported in `lost` (`admissions`
// may be null). The turn's agent conversation is left alone: the chat goes
// on.
boost::asio::awaitable<void> report_lost_chat_turn(std::filesystem::path runner_dir,
                                                   std::shared_ptr<LostChatTurns> lost,
                                                   OutboundSender outbound,
                                                   std::shared_ptr<ChatAdmissions> admissions,
                                                   OpenChatTurn turn);

// Waits `settle` (the session open's redelivery comes right behind its
// welcome), then reports, one after the other, the lost turns nobody reports
// yet.
boost::asio::awaitable<void> report_lost_chat_turns(std::filesystem::path runner_dir,
                                                    std::shared_ptr<LostChatTurns> lost,
                                                    OutboundSender outbound,
                                                    std::shared_ptr<ChatAdmissions> admissions,
                                                    std::chrono::milliseconds settle);

}  // namespace korvel::state
