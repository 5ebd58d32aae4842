// The Windows scheduled task that runs the daemon at logon, driven through
// schtasks.exe. Every operation is one argument list handed to one wrapper,
// run_schtasks; the lists are here so that they can be checked as they stand.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace korvel::service {

// The one task there is: no per-user or per-installation part.
inline constexpr std::string_view kServiceTaskName = "Korvel";

// What the task runs: the executable in double quotes (a path with spaces
// stays one program name) and the daemon verb.
std::string task_command(std::string_view exe_text);

// The argument lists, in schtasks.exe's order.
std::vector<std::string> schtasks_create_args(std::string_view exe_text);
std::vector<std::string> schtasks_run_args();
std::vector<std::string> schtasks_exists_args();
std::vector<std::string> schtasks_end_args();
std::vector<std::string> schtasks_listing_args();
std::vector<std::string> schtasks_delete_args();

// What one finished schtasks.exe run comes to, from its exit code and its two
// streams (already decoded, each CRLF taken as a line end "\n"): exit 0 gives the trimmed output,
// or the trimmed error text when the output is empty; another exit fails with "schtasks.exe failed:
// {}", the trimmed error text, or the trimmed output when that is empty.
Result<std::string> schtasks_result(int exit_code, std::string_view out, std::string_view err);

// Runs schtasks.exe (found on the program search path) with `args`, standard
// input closed, both output streams captured. "running schtasks.exe" over the
// system's error when it cannot be started, or when it does not end within 30 s.
boost::asio::awaitable<Result<std::string>> run_schtasks(std::vector<std::string> args);

// Whether an error's own message (not its causes) says that the task is not
// running or does not exist: what stopping a task tolerates.
bool names_stopped_or_missing_task(const Error& e);
// Whether it says the task does not exist: what deleting one tolerates.
bool names_missing_task(const Error& e);

}  // namespace korvel::service
