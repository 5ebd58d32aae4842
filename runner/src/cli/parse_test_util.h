// Test helper: parses a command line into the canonical text of `Cli`, or the
// exit text and status the parser (or a reader) ends with.
#pragma once

#include <map>
#include <string>
#include <variant>
#include <vector>

#include "cli/cli_args.h"
#include "cli/parser.h"
#include "cli/record_text.h"

namespace korvel::cli::test_util {

struct Parsed {
  bool ok = false;
  std::string text;  // record_text of Cli when ok, else the exit text
  int status = 0;
  bool to_stdout = false;
  std::optional<Cli> cli;
};

inline Parsed parse_for_test(const std::vector<std::string>& words,
                             const std::map<std::string, std::string>& env = {}) {
  CommandSpec root = build_cli_command();
  ParseOptions options;
  options.getenv = [&env](const std::string& name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  ParseOutcome outcome = parse_command_line(root, words, options);
  Parsed p;
  if (auto* exit = std::get_if<ParseExit>(&outcome)) {
    p.text = exit->text;
    p.status = exit->status;
    p.to_stdout = exit->to_stdout;
    return p;
  }
  auto cli = cli_from_arg_matches(std::get<ArgMatches>(outcome));
  if (!cli) {
    p.text = cli.error().message();
    p.status = kUsageExitStatus;
    return p;
  }
  p.ok = true;
  p.text = record_text(*cli);
  p.cli = std::move(*cli);
  return p;
}

// The canonical text of the parsed command alone.
inline std::string command_text(const Parsed& p) {
  if (!p.ok) return "PARSE FAILED: " + p.text;
  return p.cli->command ? record_text(*p.cli->command) : "None";
}

}  // namespace korvel::cli::test_util
