// The hidden `__managed` verbs through which the desktop program provisions
// its daemons. Every verb that reports a result prints exactly one compact
// JSON line on standard output and nothing else there; `model-token` prints
// the bare credential; `rebind` prints nothing.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cli/handler_table.h"
#include "cli/managed_args.h"
#include "config/config.h"

namespace korvel::cli {

// Host label text made safe inside a runner name: ASCII letters, digits, "_",
// "-" and "." kept, the rest "-"; "-" trimmed at both ends; "host" when
// nothing is left; at most 96 characters.
std::string sanitize_runner_name(std::string_view label);

// The first block, in file order, whose project is `project`: the project
// identifier the cloud stored, compared ignoring ASCII case.
const config::RunnerConfig* find_managed_runner(const config::Config& config,
                                                std::string_view project);

// Rewrites the engine paths of the runner blocks of `project` (when given) and
// of every managed runner, under the configuration lock.
Status apply_managed_engine_paths(const config::Paths& paths,
                                  const managed::EnginePathsArgs& engine,
                                  const std::optional<std::string>& project);

// The trimmed credential of a model-token file, or the verb's error.
Result<std::string> read_model_token(const std::filesystem::path& file);

void install_managed_handlers(HandlerTable& table);

}  // namespace korvel::cli
