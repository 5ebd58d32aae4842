// What a command-line program sets up before anything else, and the few
// calls its fault path may make from a signal handler.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace korvel::platform {

// A reader that closes standard output early gives write errors instead of
// ending the program silently (Linux: SIGPIPE ignored; children still start
// with the default). Standard output and error carry bytes as written
// (Windows: binary mode, so "\n" is not turned into "\r\n").
void prepare_standard_streams();

// The program's arguments as UTF-8. On Windows the narrow argv is in the ANSI
// code page; the wide command line is what the user typed.
std::vector<std::string> program_arguments(int argc, char** argv);

// Calls `handler` when the program aborts (a failed assert). The handler may
// only make async-signal-safe calls, such as the two below.
void on_abort(void (*handler)(int));

// Writes all of `text` to standard error, unbuffered; safe in a signal handler.
void write_stderr_now(std::string_view text);

// Ends the process at once with `status`: no destructors, no flushing.
[[noreturn]] void exit_now(int status);

}  // namespace korvel::platform
