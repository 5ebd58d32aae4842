/*
 * Runs a command line tool with a time limit and turns its exit code and two output streams into
 * one reply. run_systemctl builds on run_service_tool and makes a non-zero exit an error, so
 * callers that need the exit code or standard output alone use the lower function.
 */
#include "service/systemctl.h"

#include <fmt/format.h>

#include <chrono>

#include "platform/process/capture.h"
#include "util/text.h"

namespace korvel::service {

using boost::asio::awaitable;

awaitable<Result<SystemctlReply>> run_service_tool(std::string program,
                                                   std::vector<std::string> args) {
  platform::Command command(program);
  command.args(args).set_stdin(platform::Stdio::null());
  platform::CaptureOptions options;
  options.time_limit = std::chrono::seconds(30);
  auto captured = co_await platform::run_and_capture(std::move(command), options);
  if (!captured.ok()) co_return Err(std::move(captured).error().context("running " + program));
  if (captured->timed_out)
    co_return Err(Error("no answer within 30 s").context("running " + program));
  std::string out(util::trim(captured->stdout_text));
  std::string err(util::trim(captured->stderr_text));
  SystemctlReply reply;
  // A process that ended without an exit code, such as one killed by a signal, gets -1 and so
  // counts as failed.
  reply.exit_code = captured->status.code.value_or(-1);
  reply.stdout_text = out;
  bool failed = reply.exit_code != 0;
  // A failure explains itself on standard error; a success on standard output.
  if (failed)
    reply.output = err.empty() ? out : err;
  else
    reply.output = out.empty() ? err : out;
  co_return reply;
}

// The error text is the message itself, without added context, so callers can search it for
// systemctl's wording.
awaitable<Result<std::string>> run_systemctl(std::vector<std::string> args) {
  auto reply = co_await run_service_tool("systemctl", std::move(args));
  if (!reply.ok()) co_return Err(std::move(reply).error());
  if (reply->exit_code != 0)
    co_return Err(Error(fmt::format("systemctl failed: {}", reply->output)));
  co_return std::move(reply->output);
}

}  // namespace korvel::service
