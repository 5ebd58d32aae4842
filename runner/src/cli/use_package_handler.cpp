/*
 * Connects parsed use-package arguments to the agent package code: the installed handler passes on
 * the name, manifest and paths, then prints the resulting line.
 */
#include "cli/use_package_handler.h"

#include <cstdio>

#include "agents/core/package_manifest.h"

namespace korvel::cli {

FlowResult run_runner_use_package(runner::UsePackageArgs args, FlowContext& ctx) {
  TRY_ASSIGN(std::string line, agent::use_agent_package(args.name, args.manifest, ctx.paths));
  std::fputs(line.c_str(), stdout);
  std::fputc('\n', stdout);
  return 0;
}

void install_use_package_handler(HandlerTable& table) {
  table.set<runner::UsePackageArgs>(run_runner_use_package);
}

}  // namespace korvel::cli
