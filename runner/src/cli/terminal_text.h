// Text from the cloud on its way to a person's terminal.
#pragma once

#include <string>
#include <string_view>

namespace korvel::cli {

// `text` with every control character except line feed and tab (C0, DEL and
// C1) written as \u{hex}, and bytes that are not valid UTF-8 as \xHH, as
// util::quoted writes them: a reply, an e-mail address or a workspace name can
// then no longer move the cursor, clear the screen or retitle the window.
// `--json` output does not go through here; JSON escapes them itself.
std::string terminal_safe(std::string_view text);

}  // namespace korvel::cli
