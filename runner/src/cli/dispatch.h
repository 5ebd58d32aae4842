// The main body of `korvel` after parsing: logging set-up, the directory set,
// the bare invocation, and the routing of every command to its flow.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "cli/cli_args.h"
#include "cli/handler_table.h"

namespace korvel::cli {

struct DispatchOptions {
  std::string_view bin_name = "korvel";  // for the help of a bare invocation
  bool init_logging = true;              // tests that capture logs turn it off
};

// Runs once per process on the main thread; flows may use `runtime` for their
// asynchronous work. The result follows FlowResult's rules.
FlowResult async_main(Cli cli, const HandlerTable& handlers, async::Runtime& runtime,
                      const DispatchOptions& options = {});

// The commands of the grammar ("runner add", "status", …) that would reach no
// handler of `handlers`; none for the program's own table (install_handlers).
std::vector<std::string> commands_without_handler(const HandlerTable& handlers);

// The compact JSON line of the empty `ai` message.
inline constexpr std::string_view kEmptyAiMessageLine =
    "{\"error\":\"the AI command must not be empty\"}\n";

}  // namespace korvel::cli
