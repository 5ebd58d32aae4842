// Starting a Windows program from a Windows test (CreateProcessW), with pipes
// for its standard streams, and collecting what it wrote. The Linux tests
// start programs through program_start.h.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace korvel::testing {

struct ChildStart {
  std::filesystem::path program;
  std::vector<std::string> args{};  // UTF-8, quoted for the program's command line here
  // Changes to the test's own environment (names compared as Windows does,
  // without regard to case); an empty value removes the variable.
  std::vector<std::pair<std::string, std::string>> set_env{};
  std::string stdin_text{};  // written first
  // Unless set, the program's input ends after stdin_text; set, the test
  // writes more with write_stdin and ends it with close_stdin (or by
  // destroying the Child).
  bool keep_stdin_open = false;
  std::optional<std::filesystem::path> cwd{};
  // Quotes the arguments as git does for a program named "sh" (see
  // quote_argument_msys2) instead of as the C runtime reads them.
  bool msys2_quoting = false;
  // Standard output or error into a file (created or emptied) instead of a
  // pipe, for a program that runs on beside the test, whose output the test
  // reads while it runs (a daemon's log); the Child then collects none of it.
  std::optional<std::filesystem::path> stdout_file{};
  std::optional<std::filesystem::path> stderr_file{};
  // Started with no console at all rather than a hidden one of its own: for
  // a program that talks over its standard streams alone (git), whose start
  // then costs wine no console host's.
  bool no_console = false;
  // No standard error handed over at all (none is set), as the task
  // scheduler starts a task's program: stderr_file is then ignored.
  bool no_stderr = false;
  // Detached from every console and given no standard handle at all (the
  // three are null), as a program started so by another program: stdin_text
  // and the output options are then ignored, and the Child collects nothing.
  bool no_standard_handles = false;
};

struct ChildResult {
  unsigned long exit_code = 0;
  std::string out;  // the bytes as written, no line ends changed
  std::string err;
};

// A running program. Destroying it ends the program if it still runs.
class Child {
 public:
  // Throws std::runtime_error when the program cannot be started.
  static Child start(const ChildStart& start);
  Child(Child&&) noexcept;
  Child& operator=(Child&&) noexcept;
  ~Child();

  unsigned long pid() const;
  void write_stdin(const std::string& text);
  void close_stdin();
  // Waits for the program to end and both its outputs to close.
  ChildResult wait();
  // Whether the program has ended, waiting up to `wait_ms` for it; its input
  // stays as it is.
  bool ended(unsigned long wait_ms) const;
  // Reads standard output up to and including the first "\n" (without it);
  // empty once the output has ended. The rest stays for wait().
  std::string read_line();

  struct State;

 private:
  explicit Child(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

inline ChildResult run_child(const ChildStart& start) { return Child::start(start).wait(); }

// Under load wine now and then fails a plain CreateProcessW with
// ERROR_INTERNAL_ERROR, having started nothing: a loop of starts of git.exe
// with nothing of the product around them fails so too, about one start in
// some thousands. The tests' own starts of programs try such a start again,
// up to kWineStartAttempts times in all; any other failure stands.
inline constexpr int kWineStartAttempts = 5;
bool started_nothing_under_load(unsigned long create_process_error);

// The path of the running test program.
std::filesystem::path own_executable();

// A program the build made, named by the host's path (as the build's
// definitions name it), as a Windows program reaches it: through wine's Z:
// drive when the path is the host's.
std::filesystem::path built_program(std::string_view host_path);

// Quotes one argument for a Windows command line, as the C runtime's parser
// reads it back.
std::wstring quote_argument(const std::wstring& arg);

// Quotes one argument as git quotes the arguments of an MSYS2 program: bare
// unless it holds a blank or one of \ " ' { ? * ~; else in double quotes, with
// a backslash before each backslash and double quote.
std::wstring quote_argument_msys2(const std::wstring& arg);

}  // namespace korvel::testing
