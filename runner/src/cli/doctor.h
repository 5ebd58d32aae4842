// `korvel doctor`: preflight checks of the machine. For each configured
// runner, whether its agent program starts and whether the agent is signed in;
// then git; then whether the cloud answers. The daemon's `doctor_run` request
// serves the same report.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <optional>
#include <string>

#include "cli/handler_table.h"
#include "config/agent_sections.h"
#include "config/codex_section.h"
#include "config/paths.h"
#include "ipc/doctor_report.h"
#include "util/result.h"

namespace korvel::cli {

// Each probe of a program is cut off after this (its standard input is
// /dev/null), so a program that waits for input cannot hold the doctor.
inline constexpr std::chrono::seconds kDoctorProbeLimit{10};

// The programs of the six agent kinds, as configured or by default.
struct AgentPrograms {
  std::string codex = "codex";
  std::string claude = "claude";
  std::string cursor = "cursor-agent";
  std::string acpx = "acpx";
  std::string grok = "grok";
  std::string muse = "muse";
};

// Fails only on a config.toml that exists but does not load, and on a runner
// name that is not configured.
boost::asio::awaitable<Result<ipc::Report>> run_doctor(config::Paths paths,
                                                       std::optional<std::string> runner);

// The report as `doctor --json` prints it (two-space indentation, no line feed).
std::string doctor_report_json(const ipc::Report& report);

void install_doctor_handler(HandlerTable& table);

}  // namespace korvel::cli
