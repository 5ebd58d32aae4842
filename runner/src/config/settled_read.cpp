#include "config/settled_read.h"

#include <algorithm>
#include <thread>

#include "config/file_read.h"

namespace korvel::config::detail {
namespace {

using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using SteadyClock = std::chrono::steady_clock;
using WallClock = std::chrono::system_clock;

struct Look {
  Result<std::string> text;
  std::optional<platform::FileIdentity> identity;  // nullopt: it changed during the read
  SteadyClock::time_point at;
  // Whether the text is one the caller can take as whole (it parses).
  bool whole = true;
};

Look look_at(const std::filesystem::path& file, const WholeText& whole) {
  const auto before = platform::file_identity(file);
  Result<std::string> text = read_user_file(file);
  const auto after = platform::file_identity(file);
  const bool taken = text.ok() && (!whole || whole(*text));
  return Look{std::move(text), before == after ? before : std::nullopt, SteadyClock::now(), taken};
}

bool agree(const Look& a, const Look& b) {
  return a.text.ok() && b.text.ok() && a.identity && b.identity && *a.text == *b.text &&
         *a.identity == *b.identity;
}

// How much longer the file must be left alone by its own time stamp; nullopt
// when that says nothing. A stamp proves quiet only when it can: one later
// than the clock does not, nor one without a fraction of a second (a file
// system that keeps whole seconds, FAT's two, rounds a write at x.6 s down to
// x, which reads as 600 ms old at once), nor one of a text that is not whole
// (a file being truncated shows its old stamp for a moment).
std::optional<nanoseconds> quiet_left_by_stamp(const Look& look, const Settle& settle) {
  if (!look.identity || !look.whole) return std::nullopt;
  const nanoseconds stamp(look.identity->modified_ns);
  if (stamp % std::chrono::seconds(1) == nanoseconds::zero()) return std::nullopt;
  const nanoseconds now = WallClock::now().time_since_epoch();
  const nanoseconds age = now - stamp;
  if (age < nanoseconds::zero()) return std::nullopt;
  return std::max(nanoseconds::zero(), nanoseconds(settle.quiet) - age);
}

}  // namespace

Result<SettledText> read_settled(const std::filesystem::path& file, const Settle& settle,
                                 const WholeText& whole) {
  const SteadyClock::time_point deadline = SteadyClock::now() + settle.bound;
  Look last = look_at(file, whole);
  if (!last.text.ok()) return Err(std::move(last.text).error());
  // A file left alone for the quiet time by its own stamp, unchanged during
  // the read, is taken at once: the save's check before its rename is the
  // second read that must agree.
  if (const auto left = quiet_left_by_stamp(last, settle); left && *left == nanoseconds::zero())
    return SettledText{std::move(last.text).value(), last.identity, true};
  // When the file was first seen as it is now.
  SteadyClock::time_point unchanged_since = last.at;
  while (true) {
    const std::optional<nanoseconds> by_stamp = quiet_left_by_stamp(last, settle);
    const nanoseconds seen = SteadyClock::now() - unchanged_since;
    nanoseconds wait = by_stamp ? *by_stamp : std::max(nanoseconds::zero(), settle.quiet - seen);
    wait =
        std::min<nanoseconds>(wait, std::max(nanoseconds::zero(), deadline - SteadyClock::now()));
    if (wait > nanoseconds::zero()) std::this_thread::sleep_for(wait);

    Look next = look_at(file, whole);
    if (agree(last, next)) {
      const std::optional<nanoseconds> left = quiet_left_by_stamp(next, settle);
      const bool quiet_long_enough =
          left ? *left == nanoseconds::zero() : next.at - unchanged_since >= settle.quiet;
      if (quiet_long_enough) return SettledText{std::move(next.text).value(), next.identity, true};
    } else {
      unchanged_since = next.at;
    }
    if (SteadyClock::now() >= deadline) {
      if (!next.text.ok()) return Err(std::move(next.text).error());
      return SettledText{std::move(next.text).value(), next.identity, false};
    }
    last = std::move(next);
  }
}

std::chrono::system_clock::time_point settled_time(
    const std::optional<platform::FileIdentity>& replaced, const Settle& settle) {
  const WallClock::time_point now = WallClock::now();
  const WallClock::time_point quiet_ago = now - settle.quiet;
  // One stamped later than the clock (a clock put back) is not followed: the
  // file would be waited for until the clock caught up.
  if (!replaced || nanoseconds(replaced->modified_ns) > now.time_since_epoch()) return quiet_ago;
  // A microsecond: what every file system keeps of a time stamp.
  const auto after_replaced = WallClock::time_point(std::chrono::duration_cast<WallClock::duration>(
      nanoseconds(replaced->modified_ns) + std::chrono::microseconds(1)));
  return std::max(quiet_ago, after_replaced);
}

}  // namespace korvel::config::detail
