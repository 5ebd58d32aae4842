#include "workspace/version_probe.h"

#include "platform/process/capture.h"
#include "util/path_text.h"

namespace korvel::workspace {

async::awaitable<bool> probe_binary_version(std::filesystem::path program) {
  platform::Command cmd(util::path_to_utf8(program));
  cmd.arg("--version")
      .set_stdin(platform::Stdio::null())
      .set_stdout(platform::Stdio::piped())
      .set_stderr(platform::Stdio::piped())
      .stop_on_parent_death(platform::StopRequest::Kill);
  platform::CaptureOptions options{.time_limit = kVersionProbeTimeLimit};
  auto captured = co_await platform::run_and_capture(std::move(cmd), options);
  co_return captured.ok() && !captured->timed_out && captured->status.success();
}

}  // namespace korvel::workspace
