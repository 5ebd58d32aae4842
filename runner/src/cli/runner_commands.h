// `korvel runner add | list | remove`.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

#include "cli/handler_table.h"
#include "cli/runner_args.h"

namespace korvel::cli {

// The most runners one daemon serves.
inline constexpr std::size_t kRunnerCap = 50;

FlowResult run_runner_add(runner::AddArgs args, FlowContext& ctx);
FlowResult print_runner_list(runner::List args, FlowContext& ctx);
FlowResult run_runner_remove(runner::RemoveArgs args, FlowContext& ctx);
// `runner remove NAME --yes` without any output (for the terminal UI): the
// cloud row when a machine token is configured and the cloud answers, the
// daemon's instance, the config.toml block and the runner's data folder.
boost::asio::awaitable<Status> remove_runner_quietly(std::string name, config::Paths paths);

// The runner table of `runner list`: NAME (24), RUNNER_ID (36), PROJECT (24).
std::string runner_table(const std::vector<config::RunnerConfig>& runners);

// "; migrated existing legacy runner(s): a, b", or nothing for no names.
std::string migrated_runners_note(const std::vector<std::string>& names);

void install_runner_handlers(HandlerTable& table);

}  // namespace korvel::cli
