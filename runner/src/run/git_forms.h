// git's own ways of naming one subcommand: its global options before it,
// the aliases a command line defines for itself (by "-c", "--config-env" or
// the configuration in its environment), and the plumbing and porcelain
// that do what a denied subcommand does.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace korvel::run {

// NAME=value words of a command line, wherever they stand (before a
// command, after env or export): what git may read of its environment.
using LineEnv = std::vector<std::pair<std::string, std::string>>;

// git's command with its global options removed ("git -C . -c k=v --no-pager
// push" -> "git push"). An alias the command defines for itself is replaced
// by what it stands for, and so is an alias that alias names; a shell alias
// ("!...") is a command line of its own (`nested`). git's plumbing that
// pushes ("send-pack", "http-push") is named as the push it is.
std::vector<std::string> without_git_options(const std::vector<std::string>& words,
                                             const LineEnv& env, std::vector<std::string>& nested);

}  // namespace korvel::run
