// Reading a user file that another program may be writing at that moment: an
// editor or a script that truncates config.toml and writes it again in pieces,
// pausing in between, leaves a cut file for a while, and a command that took
// it as final would save its change over the rest of the user's edit.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "platform/file_identity.h"
#include "util/result.h"

namespace korvel::config::detail {

struct Settle {
  // How long the file must have been left alone: by its modification time,
  // or, where that is later than the clock, as seen by the reader itself.
  std::chrono::milliseconds quiet;
  // How long a reader waits for that.
  std::chrono::milliseconds bound;
};

// What commands allow config.toml. An editor flushing its buffer pauses for
// some tens of milliseconds at most, a script that pauses writes by the second.
inline constexpr Settle kConfigSettle{std::chrono::milliseconds(500), std::chrono::seconds(5)};

struct SettledText {
  std::string text;
  // The file the text was read from, unchanged during the read.
  std::optional<platform::FileIdentity> identity;
  // False when the file was still changing as the bound ran out: `text` is
  // then its last read, which may be cut.
  bool settled = false;
};

// Whether a text read is one its reader can take as it is (it parses).
using WholeText = std::function<bool(const std::string&)>;

// read_user_file, again until two reads agree (the same text from a file whose
// identity, size and times are the same before and after each read) and the
// file has not changed for `settle.quiet`; the thread sleeps meanwhile. A file
// stamped as left alone that long, and unchanged during the read, is taken
// from one read with no wait (a command that saves reads it once more, just
// before its rename, and saves only when that read agrees). A stamp counts
// only when it shows a fraction of a second, is not later than the clock, and
// the text read passes `whole` (when given); otherwise the reader sees the
// quiet time out itself. The first read's failure is returned as
// read_user_file's; a later one counts as a change.
Result<SettledText> read_settled(const std::filesystem::path& file, const Settle& settle,
                                 const WholeText& whole = {});

// The modification time for a file written whole (a save renamed into place):
// `settle.quiet` before now, so that the next reader need not wait for it, but
// never earlier than the file it replaces was modified, so that a program
// that watches the time still sees a change.
std::chrono::system_clock::time_point settled_time(
    const std::optional<platform::FileIdentity>& replaced, const Settle& settle);

}  // namespace korvel::config::detail
