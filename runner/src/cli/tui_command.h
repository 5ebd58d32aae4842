// `korvel tui`: the terminal UI on the console the command was started from.
#pragma once

#include "cli/handler_table.h"

namespace korvel::cli {

// Starts on General whatever --tab says when config.toml cannot be found.
FlowResult run_tui_command(TuiRequest request, FlowContext& ctx);

void install_tui_handler(HandlerTable& table);

}  // namespace korvel::cli
