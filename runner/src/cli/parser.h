// The command-line parser: walks the argument words against a CommandSpec tree
// and yields the parse result, or the text and exit status of a help request,
// a version request or a usage error.
//
// Grammar (the conventions of every command):
// - `--name value` or `--name=value`; a value that begins with "-" must be
//   attached with "=" (as the next word it is read as an option). An attached
//   empty value is an empty text; a path must not be empty.
// - Flags take no value; giving a non-repeatable argument twice at one level
//   is a usage error.
// - Global options are accepted before or after the command at any depth;
//   the root's result carries their value. Environment fallbacks apply to
//   them when the command line lacks them, defaults after that.
// - "--" ends option parsing: every later word is a positional value.
// - A trailing positional takes every word after its first, also words that
//   begin with "-". Its first word, when it begins with "-", is an option
//   unless it follows "--".
// - `-h` (short help) and `--help` (long help) at any depth, `-V`/`--version`
//   on the root only, and a `help [COMMAND]...` subcommand on every command
//   that has subcommands.
// - A command group named without its subcommand prints its help as a usage
//   error.
//
// Why not CLI11 (2.1): it reads `--body= x` as the body "x" and refuses
// `--body=` instead of taking an empty text; its only trailing mode
// (prefix_command) silently accepts an unknown option before the first word
// and cannot tell `ai -x hello` (an error) from `ai -- -x hello` (two words);
// and with fall-through for global options `-V` would be accepted after a
// subcommand. The grammar is small enough for a table-driven parser.
#pragma once

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "cli/grammar.h"
#include "cli/matches.h"

namespace korvel::cli {

inline constexpr int kUsageExitStatus = 2;

// What ends the process before any command runs.
struct ParseExit {
  int status = 0;    // 0 for help and version, 2 for a usage error
  std::string text;  // printed exactly as it is
  bool to_stdout = false;
};

using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;

struct ParseOptions {
  std::string bin_name = "korvel";  // first word of usage lines
  EnvLookup getenv;                 // empty: the process environment
};

using ParseOutcome = std::variant<ArgMatches, ParseExit>;

ParseOutcome parse_command_line(const CommandSpec& root, std::span<const std::string> args,
                                const ParseOptions& options = {});

// A reader's failure after a successful parse, formatted as a usage error of
// the root command.
ParseExit usage_error(const CommandSpec& root, std::string_view bin_name, std::string_view message);

}  // namespace korvel::cli
