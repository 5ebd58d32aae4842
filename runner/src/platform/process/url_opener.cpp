#include "platform/process/url_opener.h"

#include "platform/process/child.h"

namespace korvel::platform {

Command url_opener_command(const std::string& url) {
#ifdef _WIN32
  Command command("rundll32");
  command.arg("url.dll,FileProtocolHandler");
#else
  Command command("xdg-open");
#endif
  command.arg(url).set_stdout(Stdio::null()).set_stderr(Stdio::null()).kill_on_drop(false);
  return command;
}

Status start_url_opener(const std::string& url, const boost::asio::any_io_executor& executor) {
  // The handle is dropped at once: the opener runs on alone.
  auto started = spawn(url_opener_command(url), executor);
  if (!started.ok()) return Err(std::move(started).error());
  return {};
}

}  // namespace korvel::platform
