// The interactive steps of `korvel auth login`: where the cloud is, the
// one-time code the user approves, and the workspace to bind to.
#pragma once

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cloud/rows.h"
#include "config/config.h"
#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// The standard streams, replaceable in tests.
struct Console {
  std::FILE* in = stdin;
  std::FILE* out = stdout;
  bool in_is_terminal = false;
};

// The console of the process (terminal-ness of standard input from isatty).
Console process_console();

// One line of `in` without its line break; none at end of input; an error when
// the read fails.
Result<std::optional<std::string>> read_console_line(std::FILE* in);

// `--url` (trailing "/"s removed), else a non-empty [daemon].cloud_url of the
// command's configuration (none: there is no config.toml), else a prompt when
// standard input is a terminal ("no cloud URL entered — re-run `korvel auth
// login --url <URL>`" on an empty answer), else "no cloud URL configured — pass
// --url {example}".
Result<std::string> resolve_login_cloud_url(const std::optional<std::string>& url,
                                            const std::optional<config::Config>& config,
                                            const Console& console);

// The start reply of the device-code flow, as far as the instructions use it.
struct DeviceCodeStart {
  std::string device_code;
  std::string user_code;
  std::string verification_uri;
  std::uint64_t expires_in = 0;
  std::uint64_t interval = 0;
};

// The code, the page and the lifetime in whole minutes between empty lines,
// ending with "Waiting for browser approval..." and no line break; flushed.
void print_device_code_instructions(const DeviceCodeStart& start, std::FILE* out);

// Numbers the rows, asks "Pick a workspace [1-N]: " and reads one answer: an
// unsigned decimal number (one leading "+" allowed, blanks around ignored).
// "expected a number" (cause: why it is not one) or "selection {} out of range".
Result<cloud::WorkspaceRow> pick_workspace(const std::vector<cloud::WorkspaceRow>& rows,
                                           const Console& console);

}  // namespace korvel::cli
