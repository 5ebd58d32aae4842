// The spellings of one command line that the approval policy's deny list is
// tried on. A shell runs one command under many names: through programs that
// run another (env, nice, timeout, xargs, taskset, flock, watch, strace, ...),
// as a function's or a coprocess's body, as the script of "bash -c", eval,
// trap or su, as what echo or printf feed into a shell or into xargs, with
// git's global options, aliases and porcelain around its subcommand, and with
// GNU's abbreviated long options. Each is read by rule, so a deny pattern
// written for the plain form catches its disguises too.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::run {

// The text trimmed, with every run of Unicode white space as one U+0020.
std::string collapse_white_space(std::string_view text);

// The words of one simple command: as the shell splits them where it can,
// else at white space.
std::vector<std::string> command_words(std::string_view simple);

// Every form of `command_line` a deny pattern is tried on: each part between
// operators as written, with its quotes removed, without what runs it (a
// program another root runner runs also as run by sudo), git without its
// global options and with the aliases the line defines expanded, rm in one
// spelling per target, and the command lines it runs besides, a few levels
// deep. Never fails; an unreadable line gives the forms that could be read.
std::vector<std::string> deny_forms(std::string_view command_line);

// The forms above, and whether what the line runs cannot be known from it: a
// program that runs another given an option it does not know, a shell
// given a script file or its input from anything but a text the line itself
// prints, xargs, parallel, at or batch reading words or commands from such an
// input or a file, "source", a terminal multiplexer, expect, a crontab, a
// debugger's command file, nesting deeper than is followed. Such a line is
// never approved: it is denied when a form is, else asked.
struct CommandReading {
  std::vector<std::string> forms;
  bool unknowable = false;
};
CommandReading read_command_line(std::string_view command_line);

}  // namespace korvel::run
