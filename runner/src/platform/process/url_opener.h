// Handing a URL to the system's opener, which shows it in the user's default
// browser: the shell's URL protocol handler on Windows (`rundll32
// url.dll,FileProtocolHandler URL`), the desktop's `xdg-open` on Linux.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <string>

#include "platform/process/command.h"
#include "util/result.h"

namespace korvel::platform {

// The opener's command line for `url`: the URL is one argument, unchanged (no
// checking, escaping or rewriting beyond the system's own quoting of
// arguments); its output goes to the null device, its input is ours.
Command url_opener_command(const std::string& url);

// Starts url_opener_command(url) and returns at once, without waiting for it
// or learning whether a browser opened: the opener runs on alone (and is
// reaped when done on Linux). Callers decide which schemes they open. Fails
// only when the program cannot be started.
Status start_url_opener(const std::string& url, const boost::asio::any_io_executor& executor);

}  // namespace korvel::platform
