// The hidden, deprecated `korvel connect`.
#pragma once

#include "cli/connect_args.h"
#include "cli/handler_table.h"

namespace korvel::cli {

// Trades a one-time enrollment token for a runner: credentials file, a new
// [[runner]] block (or, for a runner already configured, only new
// credentials), then the service. Writes config.toml under the configuration
// lock, validated, unlike the unlocked save the command once made.
FlowResult run_connect_command(connect::Args args, FlowContext& ctx);

void install_connect_handler(HandlerTable& table);

}  // namespace korvel::cli
