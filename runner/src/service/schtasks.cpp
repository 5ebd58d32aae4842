/*
 * Builds the argument lists for schtasks.exe, runs the tool and turns its exit code and text into
 * a Result. The lists all grow from task_args, so each operation names the same task. run_schtasks
 * passes a finished run to schtasks_result, whose failure message carries the tool's own words.
 * The predicates at the end search that message, so its wording decides which failures callers can
 * tolerate.
 */
#include "service/schtasks.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/process/capture.h"
#include "util/text.h"

namespace korvel::service {

using boost::asio::awaitable;

namespace {

constexpr std::string_view kProgramText = "schtasks.exe";

std::vector<std::string> task_args(std::string_view verb) {
  return {std::string(verb), "/TN", std::string(kServiceTaskName)};
}

bool contains(const Error& e, std::string_view text) {
  return e.message().find(text) != std::string::npos;
}

// schtasks.exe ends its lines with CRLF: a line end, never a carriage
// return left inside the text a message or the service card shows.
std::string unix_lines(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // Drops a CR only when an LF follows: "a\r\nb" becomes "a\nb", while a lone CR stays. The
    // length test keeps the look ahead inside the text.
    if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
    out += text[i];
  }
  return out;
}

}  // namespace

std::string task_command(std::string_view exe_text) {
  return fmt::format("\"{}\" __run", exe_text);
}

std::vector<std::string> schtasks_create_args(std::string_view exe_text) {
  std::vector<std::string> args = task_args("/Create");
  // /F replaces an existing task without asking, so installing again works.
  for (std::string a : {std::string("/SC"), std::string("ONLOGON"), std::string("/TR"),
                        task_command(exe_text), std::string("/F")})
    args.push_back(std::move(a));
  return args;
}

std::vector<std::string> schtasks_run_args() { return task_args("/Run"); }
std::vector<std::string> schtasks_exists_args() { return task_args("/Query"); }
std::vector<std::string> schtasks_end_args() { return task_args("/End"); }

std::vector<std::string> schtasks_listing_args() {
  std::vector<std::string> args = task_args("/Query");
  for (const char* a : {"/FO", "LIST", "/V"}) args.emplace_back(a);
  return args;
}

std::vector<std::string> schtasks_delete_args() {
  std::vector<std::string> args = task_args("/Delete");
  // /F skips the confirmation prompt, which nobody could answer with standard input closed.
  args.emplace_back("/F");
  return args;
}

Result<std::string> schtasks_result(int exit_code, std::string_view out, std::string_view err) {
  std::string o(util::trim(unix_lines(out)));
  std::string e(util::trim(unix_lines(err)));
  if (exit_code != 0) return Err(Error::format("{} failed: {}", kProgramText, e.empty() ? o : e));
  return o.empty() ? e : o;
}

awaitable<Result<std::string>> run_schtasks(std::vector<std::string> args) {
  platform::Command command("schtasks");
  command.args(args).set_stdin(platform::Stdio::null());
  // The task scheduler answers at once; a bound keeps a hung tool from
  // holding a command or the terminal interface for good.
  platform::CaptureOptions options;
  // The timeout error below spells out this number, so change both together.
  options.time_limit = std::chrono::seconds(30);
  auto captured = co_await platform::run_and_capture(std::move(command), options);
  const std::string running = fmt::format("running {}", kProgramText);
  // The context becomes the error's own message, so a system error such as "cannot find the file"
  // is not mistaken for a missing task.
  if (!captured.ok()) co_return Err(std::move(captured).error().context(running));
  if (captured->timed_out) co_return Err(Error("no answer within 30 s").context(running));
  // A run that left no exit code counts as -1, hence as a failure.
  co_return schtasks_result(captured->status.code.value_or(-1), captured->stdout_text,
                            captured->stderr_text);
}

bool names_stopped_or_missing_task(const Error& e) {
  return contains(e, "not currently running") || contains(e, "cannot find");
}

bool names_missing_task(const Error& e) {
  // "The system cannot find …" holds "cannot find" too.
  return contains(e, "cannot find");
}

}  // namespace korvel::service
