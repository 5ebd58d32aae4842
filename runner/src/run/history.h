// A run's history: one JSON-lines file per run under the runner folder
// (history/runs/<run id>.jsonl), appended to while the run goes on and never
// rewritten, and read back whole for the IPC service's run queries.
//
// Each line is one compact object tagged by "kind", written with "kind" first
// and every field present (absent values as null); generic JSON values keep
// their keys in byte order. Files are created with mode 0600: prompts and
// agent output are the user's.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/append_file.h"
#include "util/result.h"
#include "util/time.h"
#include "util/uuid.h"

namespace korvel::run {

namespace history {

// "header": the first line of a run.
struct Header {
  util::Uuid run_id;
  std::optional<util::Uuid> work_item_id;
  std::string prompt_preview;  // the prompt's first 160 characters
  util::Timestamp started_at;
  std::optional<std::string> repo_url;
  bool operator==(const Header&) const = default;
};
// "lifecycle": "started" (detail: thread id), "awaiting_reauth", "cancelled";
// at a pooled run's end "salvaged" (detail: "<ref> <commit>" that keep the
// desk's uncommitted work, pushed to origin), "salvaged_locally" (the same,
// then "; the push to origin failed: " and why: the commit is only in the
// local clone) or "salvage_failed" (detail: the error and the desk); each
// names what the agent wrote into the clone's configuration that was put
// back before the push, and a head moved off the run's branch. With nothing
// to salvage, "config_put_back" (detail: the keys put back) when there was
// such a change. The desk's return, which pushes again what the run's end
// could not, writes its own "salvaged"/"salvaged_locally"/"salvage_failed"
// line after the run's ending (run/work_outcome.h): the last one holds.
struct Lifecycle {
  util::Timestamp ts;
  std::string state;
  std::optional<std::string> detail;
  bool operator==(const Lifecycle&) const = default;
};
// "codex_event": one agent notification.
struct CodexEvent {
  util::Timestamp ts;
  std::string method;
  nlohmann::json params;
  bool operator==(const CodexEvent&) const = default;
};
// "approval": "pending", "auto:<Decision>", "resolved:<Source>:<Decision>",
// "expired".
struct Approval {
  util::Timestamp ts;
  std::string approval_id;
  std::string status;
  nlohmann::json payload;
  bool operator==(const Approval&) const = default;
};
// "footer": "completed" (done_payload) or "failed" (error).
struct Footer {
  util::Timestamp ts;
  std::string final_status;
  std::optional<nlohmann::json> done_payload;
  std::optional<std::string> error;
  bool operator==(const Footer&) const = default;
};

}  // namespace history

using HistoryEntry = std::variant<history::Header, history::Lifecycle, history::CodexEvent,
                                  history::Approval, history::Footer>;

// Whether the entry says where a pooled run's uncommitted work went: such a
// line may follow the run's ending (the desk's return wrote it), which it
// neither ends nor reopens.
bool is_work_outcome(const HistoryEntry& entry);

inline constexpr std::size_t kPromptPreviewChars = 160;

// The header of a run started now with this prompt.
history::Header history_header(util::Uuid run_id, std::string_view prompt,
                               std::optional<std::string> repo_url, util::Timestamp now);

// The compact line of an entry, without its line feed.
std::string serialize_history_entry(const HistoryEntry& entry);
// One line; only white space may follow the object.
Result<HistoryEntry> parse_history_entry(std::string_view line);

// runner folder/history/runs/<run id>.jsonl
std::filesystem::path run_history_path(const std::filesystem::path& runner_dir,
                                       const util::Uuid& run_id);

// The open history file of one run. Move-only; one user at a time.
class HistoryWriter {
 public:
  HistoryWriter() = default;
  HistoryWriter(std::filesystem::path path, platform::AppendFile file)
      : path_(std::move(path)), file_(std::move(file)) {}
  const std::filesystem::path& path() const { return path_; }

  // The file handle moves into blocking calls and back.
  platform::AppendFile& file() { return file_; }

  // After each append: a failed one (a full disk) is said once per run,
  // naming the file, and the next line starts on a line of its own rather
  // than after what the failed write left of its line.
  void wrote(const Status& st);
  bool cut_short() const { return cut_; }

 private:
  std::filesystem::path path_;
  platform::AppendFile file_;
  bool cut_ = false;
  bool warned_ = false;
};

// Creates the runner's folders and opens (or creates, 0600) the run's file
// for appending. Errors: ensure_runner_dirs's, or "opening {path}".
boost::asio::awaitable<Result<HistoryWriter>> open_run_history(
    const std::filesystem::path& runner_dir, const util::Uuid& run_id);

// Appends one line and hands it to the operating system (no sync to disk).
boost::asio::awaitable<Status> append_history_entry(HistoryWriter& writer, HistoryEntry entry);

// The entries of a history file in order. A missing file is an empty list; a
// line that is not a valid entry (a line cut short by a crash among them, even
// inside a multi-byte character) is skipped with a warning; a read error
// fails the read.
boost::asio::awaitable<Result<std::vector<HistoryEntry>>> read_run_history(
    const std::filesystem::path& path);
// The same, blocking.
Result<std::vector<HistoryEntry>> read_run_history_now(const std::filesystem::path& path);

}  // namespace korvel::run
