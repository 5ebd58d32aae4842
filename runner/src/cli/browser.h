// Showing a web page in the user's default browser.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "util/result.h"

namespace korvel::cli {

// Hands `url` to the system's opener (platform/process/url_opener.h) and
// returns at once, without waiting for it or learning whether a browser
// opened; its output goes to the null device, its input is ours. Only http and https URLs are handed on. "opening browser" with the
// reason as cause when the program cannot be started (or the URL is of another
// scheme); nothing is printed.
Status open_browser(const std::string& url, const boost::asio::any_io_executor& executor);

}  // namespace korvel::cli
