// Whether an agent program can be started at all: `runner add` and the doctor
// checks run it with "--version" before relying on it.
#pragma once

#include <chrono>
#include <filesystem>

#include "util/async/waker.h"

namespace korvel::workspace {

// A program that does not answer "--version" within this is taken as unusable
// rather than allowed to hold its caller.
inline constexpr std::chrono::seconds kVersionProbeTimeLimit{30};

// Runs `program` (a bare name is looked up on PATH) with the one argument
// "--version", in the caller's working directory and environment, standard
// input from /dev/null, its output captured and dropped. True when it started
// and exited with code 0; false otherwise. Never fails, logs nothing.
async::awaitable<bool> probe_binary_version(std::filesystem::path program);

}  // namespace korvel::workspace
