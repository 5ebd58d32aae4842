// The recorded exit of an agent process and the cell that publishes it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "util/async/watch.h"
#include "util/time.h"

namespace korvel::agent {

struct ExitSnapshot {
  // Absent when waiting for the process failed or a signal ended it.
  std::optional<std::int32_t> status_code;
  std::optional<std::int32_t> signal;
  util::Timestamp observed_at;
  bool operator==(const ExitSnapshot&) const = default;
};

// "status_code=Some(0) signal=None observed_at=…" style text for log fields.
std::string describe_exit_snapshot(const ExitSnapshot& snap);

// Set once by the wait task; empty while the process runs.
using ExitSender = async::WatchSender<std::optional<ExitSnapshot>>;
using ExitReceiver = async::WatchReceiver<std::optional<ExitSnapshot>>;

inline std::pair<ExitSender, ExitReceiver> new_exit_cell() {
  return async::watch<std::optional<ExitSnapshot>>(std::nullopt);
}

}  // namespace korvel::agent
