// `runner use-package`: points a runner at a hand-installed agent package.
#pragma once

#include "cli/handler_table.h"
#include "cli/runner_args.h"

namespace korvel::cli {

FlowResult run_runner_use_package(runner::UsePackageArgs args, FlowContext& ctx);

void install_use_package_handler(HandlerTable& table);

}  // namespace korvel::cli
