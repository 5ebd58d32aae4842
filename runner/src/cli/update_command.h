// `korvel update [--check] [--restart]`.
#pragma once

#include "cli/handler_table.h"

namespace korvel::cli {

void install_update_handler(HandlerTable& table);

}  // namespace korvel::cli
