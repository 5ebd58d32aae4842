// The detail of a failed run: a bounded text that leads with the most telling
// line of the agent's standard error, then a trace of what the daemon saw
// (the supervising finding, the picked diagnostic line, the last shell
// command, the stderr tail). Pure: no I/O, no state.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ipc/runner_status.h"
#include "util/time.h"

namespace korvel::run {

inline constexpr std::size_t kFailureReportMaxBytes = 4096;
inline constexpr std::size_t kFailureReportStderrLines = 10;

// "Core error: {headline}\n\nError trace:\n- watchdog: …"; at most 4,096 bytes
// plus "…" when cut.
std::string build_run_failure_report(std::string_view failure_message,
                                     const std::optional<ipc::ExecCommandSnapshot>& last_command,
                                     const std::vector<std::string>& stderr_lines,
                                     std::uint64_t filtered_line_count,
                                     util::Timestamp failure_time);

}  // namespace korvel::run
