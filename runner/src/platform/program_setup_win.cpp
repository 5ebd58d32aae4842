/*
 * Sets up streams, arguments and the abort handler through the C runtime and the Win32 API.
 * Arguments are taken from the process's wide command line and converted one by one to UTF-8.
 */
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <windows.h>

#include "platform/program_setup.h"

namespace korvel::platform {
namespace {

std::string to_utf8(const wchar_t* wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
  // The count includes the terminating null: "abc" gives 4 and a string of 3, while 1 means empty
  // text and 0 a failed conversion.
  if (n <= 1) return {};
  std::string out(static_cast<std::size_t>(n - 1), '\0');
  WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
  return out;
}

}  // namespace

void prepare_standard_streams() {
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
}

std::vector<std::string> program_arguments(int argc, char** argv) {
  int count = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  // If the wide command line cannot be split, the narrow arguments are passed on unconverted.
  if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
  std::vector<std::string> args;
  args.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) args.push_back(to_utf8(wide[i]));
  // The pointers and their texts share one block, so it is freed only after every argument is
  // copied.
  LocalFree(wide);
  return args;
}

void on_abort(void (*handler)(int)) { ::signal(SIGABRT, handler); }

void write_stderr_now(std::string_view text) {
  while (!text.empty()) {
    const int n = _write(2, text.data(), static_cast<unsigned>(text.size()));
    if (n <= 0) return;
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void exit_now(int status) { _exit(status); }

}  // namespace korvel::platform
