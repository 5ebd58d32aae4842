// Small routines every command handler of this folder uses.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "config/paths.h"
#include "util/result.h"

namespace korvel::cli {

// Writes `text` to `stream` (standard output by default) and flushes it, so
// that progress lines show before a long wait.
void write_out(std::string_view text, std::FILE* stream = stdout);

// The exit status of a command that a Ctrl+C (or SIGTERM) ended in order.
inline constexpr int kInterruptedStatus = 130;
// Writes "Interrupted: {what}.\n" on standard error; returns kInterruptedStatus.
int report_interrupt(std::string_view what);

// A URL without its trailing "/" characters (and nothing else changed).
std::string strip_trailing_slashes(std::string_view url);

// Whether config.toml exists in the configuration directory.
bool config_file_exists(const config::Paths& paths);

// Whether files can be made and removed in `folder` now (a file is written
// there and removed again), for a command to learn before it changes the
// cloud for good. Fails with "writing in {folder}" and the OS error as cause.
Status check_folder_writable(const std::filesystem::path& folder);

}  // namespace korvel::cli
