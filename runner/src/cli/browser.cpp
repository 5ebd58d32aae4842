/*
 * Checks a URL's scheme before handing it to the platform's opener, giving both kinds of failure
 * the same context.
 */
#include "cli/browser.h"

#include "platform/process/url_opener.h"
#include "util/text.h"

namespace korvel::cli {

Status open_browser(const std::string& url, const boost::asio::any_io_executor& executor) {
  std::string lowered = util::ascii_lower(url);
  if (!lowered.starts_with("https://") && !lowered.starts_with("http://"))
    return Err(Error("only http and https URLs are opened").context("opening browser"));
  Status started = platform::start_url_opener(url, executor);
  if (!started.ok()) return Err(std::move(started).error().context("opening browser"));
  return {};
}

}  // namespace korvel::cli
