// Handing a URL to the desktop's opener (`xdg-open`), which shows it in the
// user's default browser.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "util/result.h"

namespace korvel::platform {

// Starts `xdg-open url` and returns at once, without waiting for it or
// learning whether a browser opened: the opener runs on alone and is reaped
// when done. Its output goes to /dev/null. The URL is handed on as one
// argument, unchecked: callers decide which schemes they open. Fails only when
// the program cannot be started.
Status start_url_opener(const std::string& url, const boost::asio::any_io_executor& executor);

}  // namespace korvel::platform
