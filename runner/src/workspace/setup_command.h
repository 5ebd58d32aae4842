// Runs a work directory's setup command in a desk.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>

#include "util/async/waker.h"
#include "util/result.h"

namespace korvel::workspace {

inline constexpr std::chrono::seconds kSetupTimeLimit{900};

// `sh -c command` in `dir`, stdin /dev/null, own process group, killed after
// kSetupTimeLimit.
async::awaitable<Status> run_setup_command(std::filesystem::path dir, std::string command);

}  // namespace korvel::workspace
