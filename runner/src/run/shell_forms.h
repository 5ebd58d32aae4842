// The command lines a shell runs besides the one it is given: its "-c"
// script, what it reads from a text the line pipes into it, what su or
// runuser run, and what trap sets to run later.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace korvel::run {

// The script of "sh|bash|... [options] -c SCRIPT [arguments]", whatever the
// options around "-c" and the arguments after the script.
std::optional<std::string> shell_script(const std::vector<std::string>& words);

// "bash NAME ARGS" with a NAME that holds no "/": a shell that finds no
// such file in its folder looks for it in its PATH, and runs the program's
// file as its script ("capsh -- git push" runs bash so): the command
// "NAME ARGS" that may then run.
std::optional<std::string> shell_script_on_path(const std::vector<std::string>& words);

// A shell run with no script file: it runs what it reads ("sh", "bash -s
// x", "sh -", "bash -o pipefail").
bool shell_reads_its_input(const std::vector<std::string>& words);

// "su" and "runuser" run a command line as root: the script of "-c" /
// "--command", or for "runuser -u USER [--] COMMAND..." the words after.
std::optional<std::string> switch_user_command(const std::vector<std::string>& words);

// What "echo" or "printf" writes, for a line that pipes it into a shell: the
// escapes decoded, printf's conversions filled with its arguments in turn.
std::optional<std::string> printed_text(const std::vector<std::string>& words);

// The script of "trap SCRIPT SIGNAL...": the shell runs it when the signal
// (or the shell's exit) comes.
std::optional<std::string> trap_script(const std::vector<std::string>& words);

// Whether the line is one text piped into one command ("echo x | sh"), and
// nothing else: the reader then reads only what was printed.
bool one_pipe_only(std::string_view line);

}  // namespace korvel::run
