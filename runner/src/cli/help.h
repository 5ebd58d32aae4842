// Help and usage text of a command. `path` runs from the root to the command
// whose help is shown; the root's global options are listed on every command.
#pragma once

#include <span>
#include <string>
#include <string_view>

#include "cli/grammar.h"

namespace korvel::cli {

// "Usage: korvel runner add [OPTIONS] --project <PROJECT>" (without newline).
std::string render_usage(std::span<const CommandSpec* const> path, std::string_view bin_name);

// The short help (`-h`) or the long help (`--help`, the `help` subcommand):
// the long form shows the long about and each possible value with its help.
std::string render_help(std::span<const CommandSpec* const> path, std::string_view bin_name,
                        bool long_help);

}  // namespace korvel::cli
