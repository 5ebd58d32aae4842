// Runs a program in this console and says whether the console's input and
// output modes after it are the ones before it: what a program that changed
// them must have given back. The modes live in the console, not in the
// program, so only a program sharing the console can see them.
#include <windows.h>

#include <cstdio>
#include <string>

// Ctrl+C reaches every program of the console: this one outlives it, so
// that it reports on the program that took it as a key.
BOOL WINAPI outlive_ctrl_c(DWORD type) { return type == CTRL_C_EVENT ? TRUE : FALSE; }

int main() {
  SetConsoleCtrlHandler(outlive_ctrl_c, TRUE);
  // The child's command line is ours after our own program name.
  const wchar_t* line = GetCommandLineW();
  if (*line == L'"') {
    ++line;
    while (*line != L'\0' && *line != L'"') ++line;
    if (*line == L'"') ++line;
  } else {
    while (*line != L'\0' && *line != L' ' && *line != L'\t') ++line;
  }
  while (*line == L' ' || *line == L'\t') ++line;
  std::wstring command(line);

  const HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  const HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  DWORD in_before = 0, out_before = 0;
  if (!GetConsoleMode(in, &in_before) || !GetConsoleMode(out, &out_before)) {
    std::printf("console_around: not a console\n");
    return 2;
  }
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr, &si,
                      &pi)) {
    std::printf("console_around: cannot start the program (error %lu)\n", GetLastError());
    return 2;
  }
  WaitForSingleObject(pi.hProcess, INFINITE);
  DWORD status = 0;
  GetExitCodeProcess(pi.hProcess, &status);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  DWORD in_after = 0, out_after = 0;
  GetConsoleMode(in, &in_after);
  GetConsoleMode(out, &out_after);
  const bool same = in_after == in_before && out_after == out_before;
  std::printf("\nexit=%lu console modes %s (input %lx->%lx, output %lx->%lx)\n", status,
              same ? "restored" : "changed", in_before, in_after, out_before, out_after);
  std::fflush(stdout);
  return 0;
}
