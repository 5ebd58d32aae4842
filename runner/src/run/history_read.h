// Reading a run's history without holding it: the files grow with every agent
// notification (hundreds of megabytes for a long run, single lines of many
// megabytes), while what a reader needs is bounded: one reply's worth of
// events for the IPC service, or a few small lines for the runs index.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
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
  // The file offset of the next line's first byte.
  std::uint64_t offset() const { return base_ + pos_; }
  // Goes on reading at `offset`, which must be where a line starts.
  Status seek(std::uint64_t offset);

 private:
  HistoryLineReader(std::filesystem::path path, std::ifstream in);

  std::filesystem::path path_;
  std::unique_ptr<std::ifstream> in_;
  std::unique_ptr<char[]> chunk_;
  std::uint64_t base_ = 0;  // the file offset of chunk_[0]
  std::size_t pos_ = 0;
  std::size_t len_ = 0;
  bool eof_ = false;
  std::string line_;
};

// The events of a run's history for one "run" reply: each entry's JSON object
// with its members in byte order, generic values (params, payload,
// done_payload) passed on as the file holds them, which the writer keeps
// compact and sorted. The reply holds the newest entries whose events fit in
// `budget` bytes: the end of a run is what its reader looks for, so a history
// too long for one reply loses its oldest entries, and says how many.
//
// Opening reads the whole file once to find where those entries begin (the
// events are measured as they will be written, not by their lines); `next`
// then reads from there. Lines that are not valid entries are skipped, the
// first few of one reply each with a warning naming the file and the line's
// place in it, the rest counted in one more.
class HistoryEventReader {
 public:
  // A missing file reads as no events. Blocking.
  static Result<HistoryEventReader> open(const std::filesystem::path& path, std::size_t budget);

  // Appends the next events to `out`, joined by commas (one before the first
  // when events were given before), until about `chunk` bytes were added.
  // False once the events are all given. Blocking.
  Result<bool> next(std::string& out, std::size_t chunk);

  std::size_t sent() const { return sent_; }
  // How many entries of the file the events leave out: the oldest, which the
  // budget had no room for. A line too long for the budget counts as one
  // whether or not it holds a valid entry: it is not read.
  std::size_t left_out() const {
    return dropped_ + (done_ ? expected_ - std::min(expected_, sent_) : 0);
  }
  // True when the budget left entries out.
  bool truncated() const { return left_out() > 0; }

 private:
  HistoryEventReader(std::optional<HistoryLineReader> lines, std::size_t budget)
      : lines_(std::move(lines)), left_(budget) {}

  // The pass over the whole file that chooses the first entry to send.
  Status measure(std::size_t budget);

  std::optional<HistoryLineReader> lines_;
  std::size_t left_;
  std::uint64_t end_ = 0;     // the file's length when it was measured
  std::size_t expected_ = 0;  // entries from the first one sent to end_
  std::size_t dropped_ = 0;   // entries before the first one sent
  std::size_t sent_ = 0;
  bool done_ = false;
};

// The warnings of one read of a history file about the lines it skips: the
// first few each name the file and the line's place in it (a file of garbage
// must not flood the log), the rest are counted in one more at the end.
class BadHistoryLines {
 public:
  explicit BadHistoryLines(const std::filesystem::path& path);
  BadHistoryLines(const BadHistoryLines&) = delete;
  BadHistoryLines& operator=(const BadHistoryLines&) = delete;

  // Line `line_no` of the file (from 1) was skipped for `why`, the decoder's
  // message about the line's text that starts `lead` bytes into the line.
  void skip(std::string why, std::size_t line_no, std::size_t lead);
  // The count of the lines not named; once, at the end of the read.
  void finish();

  static constexpr std::size_t kNamed = 5;

 private:
  std::string where_;
  std::size_t skipped_ = 0;
};

// The text of one line of a history file as an entry is parsed from: trimmed
// of white space; none for a line not held (longer than its reader's bound),
// a blank one, or one that is not UTF-8 (a line cut short by a crash, even
// inside a multi-byte character), which `bad`, when given, is told of as
// line `line_no`. Every reader of history files takes its lines through it.
std::optional<std::string_view> history_line_text(const HistoryLineReader::Line& line,
                                                  std::size_t line_no, BadHistoryLines* bad);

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
