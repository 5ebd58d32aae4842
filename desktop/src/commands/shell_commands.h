// The one desktop command whose body belongs to the shell itself:
// `open_in_browser`, which hands an http(s) URL to the system's default handler.
#pragma once

#include <functional>
#include <string>

#include "desktop/src/commands/command_table.h"

namespace korvel::desktop {

// Hands a URL to the system's default handler and returns without waiting for
// the browser; an error carries the opener's own message.
using LinkOpener = std::function<Status(const std::string& url, const async::executor& executor)>;

// The opener the program uses: `xdg-open`, output to /dev/null, not waited for.
Status open_with_xdg_open(const std::string& url, const async::executor& executor);

// Checks a URL for `open_in_browser`: it must parse as an absolute URL and its
// scheme (letter case aside) be http or https. Fails with "invalid URL: {}" or
// "scheme not allowed: {}".
Status check_browser_url(const std::string& url);

void register_shell_commands(CommandTable& table, LinkOpener opener = open_with_xdg_open);

}  // namespace korvel::desktop
