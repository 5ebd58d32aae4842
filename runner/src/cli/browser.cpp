#include "cli/browser.h"

#include "platform/process/child.h"
#include "util/text.h"

namespace korvel::cli {

Status open_browser(const std::string& url, const boost::asio::any_io_executor& executor) {
  std::string lowered = util::ascii_lower(url);
  if (!lowered.starts_with("https://") && !lowered.starts_with("http://"))
    return Err(Error("only http and https URLs are opened").context("opening browser"));
  platform::Command command("xdg-open");
  command.arg(url)
      .set_stdout(platform::Stdio::null())
      .set_stderr(platform::Stdio::null())
      .kill_on_drop(false);
  // The handle is dropped at once: the opener runs on alone and is reaped when done.
  auto started = platform::spawn(command, executor);
  if (!started.ok()) return Err(std::move(started).error().context("opening browser"));
  return {};
}

}  // namespace korvel::cli
