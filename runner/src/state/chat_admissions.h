// The chat messages a runner has admitted, kept in the runner's folder
// ("chat_messages.json", one record per message) from before their
// acknowledgement can leave. Two faults of a daemon killed with its chat
// messages in hand rest on it:
//   - a message the cloud hands out again is one this runner admitted: it is
//     acknowledged and not run again, also when its turn completed long
//     before. The cloud's answer to the poll that carried one acknowledgement
//     says only that the acknowledged frame is not offered again; the cloud
//     may hold the message in another frame (it offered it twice, or a
//     sender retried), so a record is not dropped on that answer: taken
//     records stay among the newest kAdmittedMessagesKept;
//   - a message admitted but not yet taken by its session (it waited behind a
//     warm-up, in a mailbox) is reported lost at the next start, as a turn
//     the daemon lost is (open_chat_turns.h): nothing admitted goes unheard.
#pragma once

#include <cstddef>
#include <filesystem>
#include <map>
#include <mutex>
#include <vector>

#include "state/open_chat_turns.h"
#include "util/result.h"
#include "util/uuid.h"

namespace korvel::state {

inline constexpr std::size_t kAdmittedMessagesKept = 256;

std::filesystem::path chat_admissions_path(const std::filesystem::path& runner_dir);

class ChatAdmissions {
 public:
  explicit ChatAdmissions(std::filesystem::path runner_dir);

  // Blocking; once, before the runner's first message. What an earlier daemon
  // left: every message it admitted is known from here on, and those no
  // session took come back as turns it lost (one per message).
  std::vector<OpenChatTurn> load();

  // Whether this runner admitted `message_id` (among the newest kept).
  bool admitted(const util::Uuid& message_id) const;

  // Blocking; the one way a chat message is admitted: on record before the
  // message reaches its session and before its acknowledgement is queued.
  Status admit(const util::Uuid& chat_session_id, const util::Uuid& message_id);
  // Blocking; the admission was refused after all (left unacknowledged): the
  // cloud offers the message again, and then it is new.
  void withdraw(const util::Uuid& message_id);
  // Blocking; the message's session took it: its turn is on record, or it
  // was answered, or its chat closed.
  void taken(const util::Uuid& message_id);
  // Blocking; every message of the session is accounted for (its lost turn
  // was reported, or the cloud went on with the chat).
  void session_accounted(const util::Uuid& chat_session_id);

 private:
  void take_locked(const std::vector<util::Uuid>& messages);
  void log_failure(const Status& status, const char* what) const;

  std::filesystem::path runner_dir_;
  mutable std::mutex m_;
  struct Kept {
    util::Uuid chat_session_id;
    bool taken = false;
  };
  // What the file holds.
  std::map<util::Uuid, Kept> on_record_;
};

}  // namespace korvel::state
