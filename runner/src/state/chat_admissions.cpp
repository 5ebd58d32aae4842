/*
 * Records which chat messages a runner has admitted, in a JSON file and in a map that answers
 * admitted without reading the disk. load fills the map from the file and has to come first; after
 * that each change is made to the map and the file under one mutex. A message starts as not taken,
 * and only taken ones may be dropped to keep the file small. When a write fails the map keeps its
 * change: admit returns the error, the other calls log it.
 */
#include "state/chat_admissions.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "state/chat_session.h"
#include "state/record_file.h"
#include "util/log.h"
#include "util/time.h"

namespace korvel::state {

namespace {

RecordFile admissions_file(const std::filesystem::path& runner_dir) {
  return RecordFile(chat_admissions_path(runner_dir));
}

// A record that is not an object counts as not taken, so over_bound leaves it alone.
bool record_taken(const nlohmann::json& record) {
  return record.is_object() && record.value("taken", false);
}

// The oldest taken records go first once more than kAdmittedMessagesKept are
// kept; a message no session took is never dropped (the next start reports
// it).
std::vector<std::string> over_bound(const RecordFile::Records& records) {
  if (records.size() <= kAdmittedMessagesKept) return {};
  std::vector<std::pair<util::Timestamp, std::string>> taken;
  for (const auto& [key, record] : records) {
    if (!record_taken(record)) continue;
    auto at = util::parse_rfc3339(record.value("admitted_at", ""));
    // A time that does not parse becomes a default Timestamp, so the record is still sorted and
    // can still be dropped.
    taken.emplace_back(at.ok() ? *at : util::Timestamp{}, key);
  }
  std::sort(taken.begin(), taken.end());
  std::vector<std::string> out;
  // Each chosen key lowers the count by one. Of 258 records with three taken, the two oldest taken
  // go and 256 stay; with only one taken, that one goes and 257 stay, above the bound.
  for (std::size_t i = 0; i < taken.size() && records.size() - out.size() > kAdmittedMessagesKept;
       ++i) {
    out.push_back(taken[i].second);
  }
  return out;
}

}  // namespace

std::filesystem::path chat_admissions_path(const std::filesystem::path& runner_dir) {
  return runner_dir / "chat_messages.json";
}

ChatAdmissions::ChatAdmissions(std::filesystem::path runner_dir)
    : runner_dir_(std::move(runner_dir)) {}

void ChatAdmissions::log_failure(const Status& status, const char* what) const {
  if (status.ok()) return;
  util::log::warn(kChatLogTarget, what, {{"error", status.error().full()}});
}

std::vector<OpenChatTurn> ChatAdmissions::load() {
  std::vector<OpenChatTurn> waiting;
  auto records = admissions_file(runner_dir_).load();
  // Without a readable file a fresh object knows no earlier message: each counts as new, and none
  // is reported lost.
  if (!records.ok()) {
    util::log::warn(kChatLogTarget, "cannot read the admitted chat messages",
                    {{"error", records.error().full()}});
    return waiting;
  }
  std::lock_guard lock(m_);
  for (const auto& [key, record] : *records) {
    auto message = util::Uuid::parse(key);
    auto session =
        util::Uuid::parse(record.is_object() ? record.value("chat_session_id", "") : std::string());
    // Such a record is passed over but not removed from the file.
    if (!message.ok() || !session.ok()) continue;
    const bool taken = record_taken(record);
    on_record_[*message] = Kept{*session, taken};
    if (!taken) waiting.push_back(OpenChatTurn{*session, *message});
  }
  return waiting;
}

bool ChatAdmissions::admitted(const util::Uuid& message_id) const {
  std::lock_guard lock(m_);
  return on_record_.count(message_id) != 0;
}

Status ChatAdmissions::admit(const util::Uuid& chat_session_id, const util::Uuid& message_id) {
  // Held through the file write, so the map and the file change in the same order; admitted waits
  // for the disk meanwhile.
  std::lock_guard lock(m_);
  // Known from here on even if the disk refuses it: this daemon at least
  // runs the message once.
  on_record_[message_id] = Kept{chat_session_id, false};
  nlohmann::json record = {{"chat_session_id", chat_session_id.to_string()},
                           {"admitted_at", util::format_rfc3339(util::system_clock().now())},
                           {"taken", false}};
  // Drops the same keys from the records and from the map, so the two agree on what is known. It
  // uses on_record_ without locking because admit already holds m_.
  auto bound = [this](RecordFile::Records& records) {
    for (const std::string& key : over_bound(records)) {
      records.erase(key);
      if (auto id = util::Uuid::parse(key); id.ok()) on_record_.erase(*id);
    }
  };
  return admissions_file(runner_dir_).put(message_id.to_string(), std::move(record), bound);
}

void ChatAdmissions::withdraw(const util::Uuid& message_id) {
  std::lock_guard lock(m_);
  // Erased whatever the disk does: if the removal fails, this daemon still treats the message as
  // new, though the next one may load it again.
  on_record_.erase(message_id);
  log_failure(admissions_file(runner_dir_).remove(message_id.to_string()),
              "could not forget a refused chat message");
}

// The caller must hold m_, which cannot be locked twice by one thread; taken and session_accounted
// both come through here.
void ChatAdmissions::take_locked(const std::vector<util::Uuid>& messages) {
  std::vector<std::string> mark;
  for (const util::Uuid& message : messages) {
    auto kept = on_record_.find(message);
    // Unknown and already taken messages are left out, so a repeated call writes nothing.
    if (kept == on_record_.end() || kept->second.taken) continue;
    mark.push_back(message.to_string());
    kept->second.taken = true;
  }
  if (mark.empty()) return;
  auto change = [&](RecordFile::Records& records) {
    for (const std::string& key : mark) {
      auto it = records.find(key);
      // A record that never reached the file, as after a failed admit, is not created here.
      if (it != records.end() && it->second.is_object()) it->second["taken"] = true;
    }
    return true;
  };
  log_failure(admissions_file(runner_dir_).update(change),
              "could not note a chat message its session took");
}

void ChatAdmissions::taken(const util::Uuid& message_id) {
  std::lock_guard lock(m_);
  take_locked({message_id});
}

void ChatAdmissions::session_accounted(const util::Uuid& chat_session_id) {
  std::lock_guard lock(m_);
  std::vector<util::Uuid> messages;
  for (const auto& [message, kept] : on_record_) {
    if (kept.chat_session_id == chat_session_id && !kept.taken) messages.push_back(message);
  }
  // All of the session's messages go into one update of the file instead of one write each.
  take_locked(messages);
}

}  // namespace korvel::state
