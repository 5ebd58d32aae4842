// Reading a run's history without holding it: the files grow with every agent
// notification (hundreds of megabytes for a long run, single lines of many
// megabytes), while what a reader needs is bounded: one reply's worth of
// events for the IPC service, or a few small lines for the runs index.
#pragma once

#include <cstddef>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "util/json/fn_ref.h"
#include "util/result.h"
#include "util/time.h"

namespace korvel::run {

// A history file read one line at a time through a fixed buffer. A line is
// held only while it is wanted: one longer than the caller's bound, or one
// that the caller turns down from its first bytes, streams past without being
// kept, so a huge line costs a scan and no memory.
class HistoryLineReader {
 public:
  // None when the file does not exist (or cannot be examined).
  static Result<std::optional<HistoryLineReader>> open(const std::filesystem::path& path);

  struct Line {
    std::string_view text;  // the whole line without "\n" when held, else empty
    std::size_t length = 0;
    bool held = false;
  };
  // How many first bytes of a line `wanted` sees (fewer when the line is shorter).
  static constexpr std::size_t kHeadBytes = 64;

  // The next line, or none at the end of the file. `wanted` is asked once per
  // line, with its first bytes.
  Result<std::optional<Line>> next(std::size_t max_line,
                                   json::FnRef<bool(std::string_view head)> wanted);
  Result<std::optional<Line>> next(std::size_t max_line);

  const std::filesystem::path& path() const { return path_; }

 private:
  HistoryLineReader(std::filesystem::path path, std::ifstream in);

  std::filesystem::path path_;
  std::unique_ptr<std::ifstream> in_;
  std::unique_ptr<char[]> chunk_;
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::string line_;
};

// The events of a run's history for one "run" reply: each entry's JSON object
// with its members in byte order, generic values (params, payload,
// done_payload) passed on as the file holds them, which the writer keeps
// compact and sorted. Lines that are not valid entries are skipped with a
// warning. Once the next line would take the events past `budget` bytes the
// reading stops: nothing after it is parsed.
class HistoryEventReader {
 public:
  // A missing file reads as no events.
  static Result<HistoryEventReader> open(const std::filesystem::path& path, std::size_t budget);

  // Appends the next events to `out`, joined by commas (one before the first
  // when events were given before), until about `chunk` bytes were added.
  // False once the file or the budget is spent. Blocking.
  Result<bool> next(std::string& out, std::size_t chunk);

  std::size_t sent() const { return sent_; }
  // True when the budget ended the events before the file did.
  bool truncated() const { return truncated_; }

 private:
  HistoryEventReader(std::optional<HistoryLineReader> lines, std::size_t budget)
      : lines_(std::move(lines)), left_(budget) {}

  std::optional<HistoryLineReader> lines_;
  std::size_t left_;
  std::size_t sent_ = 0;
  std::size_t skipped_ = 0;
  bool truncated_ = false;
  bool done_ = false;
};

// What the runs index needs of one history file: where its last run started
// and how (and when) it ended. Reads only each line's "kind" unless the line
// is a header, a footer or a lifecycle line.
struct HistoryOutcome {
  std::optional<util::Timestamp> started;  // the last header's
  std::string final_status;                // empty: the last run did not end
  util::Timestamp ended{};
};
Result<HistoryOutcome> read_history_outcome(const std::filesystem::path& path);

}  // namespace korvel::run
