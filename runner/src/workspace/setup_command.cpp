#include "workspace/setup_command.h"

#include <fmt/format.h>

#include "platform/process/capture.h"
#include "util/text.h"

namespace korvel::workspace {

namespace {
std::string exit_text(const platform::ExitStatus& status) {
  if (status.code) {
    auto bits = static_cast<std::uint32_t>(*status.code);
    if (bits & 0x80000000u) return fmt::format("exit code: 0x{:x}", bits);
    return fmt::format("exit code: {}", *status.code);
  }
  return status.describe();
}
}  // namespace

async::awaitable<Status> run_setup_command(std::filesystem::path dir, std::string command) {
  platform::Command cmd("sh");
  cmd.arg("-c")
      .arg(command)
      .current_dir(dir)
      .env("GIT_TERMINAL_PROMPT", "0")
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped());
  platform::CaptureOptions options{.time_limit = kSetupTimeLimit};
  auto captured = co_await platform::run_and_capture(std::move(cmd), options);
  if (!captured.ok()) {
    Error cause = std::move(captured).error();
    co_return Err(cause.context("spawning setup_command"));
  }
  if (captured->timed_out) {
    co_return Err(
        Error::format("setup_command `{}` timed out after {}s", command, kSetupTimeLimit.count()));
  }
  if (!captured->status.success()) {
    co_return Err(Error::format("setup_command `{}` exited {}: {}", command,
                                exit_text(captured->status), util::trim(captured->stderr_text)));
  }
  co_return ok_status();
}

}  // namespace korvel::workspace
