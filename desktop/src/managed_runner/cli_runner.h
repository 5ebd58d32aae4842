// Running the user's command-line tool and the CLI installer on the user's
// behalf: the "--version" probe, finding the installed `korvel`, and the
// streaming runner whose output lines reach the front end live as
// "korvel-install-log" events.
//
// These children are the user's own programs, not managed children: they run
// with the desktop's environment as it is, no KORVEL_CONFIG_DIR or
// KORVEL_DATA_DIR is set for them.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "desktop/src/managed_runner/managed_paths.h"
#include "util/result.h"

namespace korvel::managed_runner {

// The shell's event delivery: an event name and its JSON payload text, sent to
// every window. May be called from any thread; failures are the shell's to
// swallow.
using EmitEvent = std::function<void(std::string_view event, const std::string& payload_json)>;

inline constexpr std::string_view kInstallLogEvent = "korvel-install-log";

// One output line of a streamed child. `seq` numbers the lines of one run
// from 0 across both streams, in reading order.
struct InstallLogLine {
  std::string stream;  // "stdout" or "stderr"
  std::string line;    // without its line end
  std::uint64_t seq = 0;
  bool operator==(const InstallLogLine&) const = default;
};

// {"stream", "line", "seq"} in that order.
std::string install_log_line_json(const InstallLogLine& line);
void emit_install_log_line(const EmitEvent& emit, const InstallLogLine& line);
// A notice carries only {"line"}: no stream, no number.
void emit_install_notice(const EmitEvent& emit, std::string_view line);

struct CliInstallStatus {
  bool installed = false;
  std::optional<std::string> path;
  std::optional<std::string> version;
  bool operator==(const CliInstallStatus&) const = default;
};

// {"installed", "path", "version"} in that order; absent values as null.
std::string cli_install_status_json(const CliInstallStatus& status);

// Where detection looks: the user's ~/.local/bin (where the install copies
// it), then the search path. The shipped `korvel` of the desktop's own
// installation is kept apart: it is never reported as an installed tool.
struct CliSearch {
  std::filesystem::path bundled;          // the layout's `runner`; not searched
  std::optional<std::string> home;        // $HOME
  std::optional<std::string> path_value;  // $PATH
};
// The search of this process: its folders and environment.
CliSearch cli_search_here(const AppFolders& folders);

struct ProbeOptions {
  std::chrono::steady_clock::duration limit = std::chrono::seconds(2);
};

// Runs `program --version` and returns its first output line, trimmed; none
// when it cannot start, fails, prints nothing on that line or is still running
// at the limit (it is then killed).
boost::asio::awaitable<std::optional<std::string>> run_cli_probe(const std::string& program,
                                                                 ProbeOptions options = {});

// The first candidate that is a file (links followed) is probed; the search
// path is asked only when none is. Never fails.
boost::asio::awaitable<CliInstallStatus> detect_cli_install(CliSearch search,
                                                            ProbeOptions options = {});

struct StreamOptions {
  // The installer downloads and the login waits for the user's approval in a
  // browser; both are bounded all the same. At the limit the child's group is
  // killed.
  std::chrono::steady_clock::duration limit = std::chrono::minutes(30);
  // Once the child has exited, how long a grandchild may keep its pipes open.
  std::chrono::steady_clock::duration drain_after_exit = std::chrono::seconds(2);
};

// Runs `program` with `args` (standard input from the null device), sends
// every line of its standard output and error as an InstallLogLine while it
// runs, and waits for its exit. Failures: "failed to spawn {program}:
// {error}", "installer wait failed: {error}", "installer exited with status
// {code} — see the install log for details" ("<signal>" for a child ended by a
// signal). A stream whose line is not UTF-8 is read no further.
boost::asio::awaitable<Status> run_cli_installer(EmitEvent emit, std::string program,
                                                 std::vector<std::string> args,
                                                 StreamOptions options = {});

}  // namespace korvel::managed_runner
