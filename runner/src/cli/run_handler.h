// `korvel __run`: the daemon in the foreground.
#pragma once

#include "cli/handler_table.h"

namespace korvel::cli {

void install_run_handler(HandlerTable& table);

}  // namespace korvel::cli
