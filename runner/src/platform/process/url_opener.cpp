#include "platform/process/url_opener.h"

#include "platform/process/child.h"

namespace korvel::platform {

Status start_url_opener(const std::string& url, const boost::asio::any_io_executor& executor) {
  Command command("xdg-open");
  command.arg(url).set_stdout(Stdio::null()).set_stderr(Stdio::null()).kill_on_drop(false);
  // The handle is dropped at once: the opener runs on alone.
  auto started = spawn(command, executor);
  if (!started.ok()) return Err(std::move(started).error());
  return {};
}

}  // namespace korvel::platform
