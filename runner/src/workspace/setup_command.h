// Runs a work directory's setup command in a desk.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "util/async/waker.h"
#include "util/result.h"

namespace korvel::workspace {

inline constexpr std::chrono::seconds kSetupTimeLimit{900};

// "<pool folder>/locks/wt-<n>.setup.json": while a desk's setup command runs,
// it names the command's process group, so that a daemon killed meanwhile
// leaves the next one a way to end what the command started before it touches
// the desk.
std::filesystem::path setup_record_path(const std::filesystem::path& pool_dir, std::uint64_t n);

// `sh -c command` in `dir`, stdin /dev/null, in a process group of its own
// that is killed when the daemon dies (the shell gets a parent death signal,
// and the next daemon kills the group `record` names) and when the command
// ends or runs past kSetupTimeLimit. `record`, when given, exists only while
// the command runs; its standard error is collected beside it. On Windows the
// shell is setup_shell()'s, run as `shell -c command` with no input, and the
// command ends with the daemon (the process layer's stop on parent death).
async::awaitable<Status> run_setup_command(std::filesystem::path dir, std::string command,
                                           std::optional<std::filesystem::path> record = {});

// What a setup command cut short by a daemon's death left: its process group
// is killed when it still runs, and the record goes. True when a record was
// there (the desk's setup never finished). Blocking; small.
bool stop_recorded_setup(const std::filesystem::path& record);

}  // namespace korvel::workspace
