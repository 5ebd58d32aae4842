// `sh.exe` for the Windows tests: the one thing git asks of a shell there.
// git starts the pack programs of a local clone, fetch or push as
// `sh -c "git-upload-pack '<path>'" <$0>`, and a Windows machine under test
// has no POSIX shell. This runs exactly such a command line: one plain
// command, its words split at blanks, with single quotes, double quotes,
// backslashes and "$@" as a POSIX shell reads them. Anything else a shell
// would do (pipes, redirections, variables, globs, several commands) is
// refused with exit status 2 rather than run differently from a real shell.
#include <windows.h>

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "testing/support/windows_argument.h"

namespace {

// How often a start that wine failed for reasons of its own is tried.
constexpr int kStartAttempts = 5;

int refuse(const std::wstring& why, const std::wstring& script) {
  std::fwprintf(stderr, L"sh: %ls: %ls\n", why.c_str(), script.c_str());
  return 2;
}

// The words of `script`, or nothing when it needs more of a shell than this.
// `positional` is what "$@" stands for.
std::optional<std::vector<std::wstring>> split(const std::wstring& script,
                                               const std::vector<std::wstring>& positional,
                                               std::wstring& why) {
  std::vector<std::wstring> words;
  std::wstring word;
  bool in_word = false;
  size_t i = 0;
  const size_t n = script.size();
  auto end_word = [&] {
    if (in_word) words.push_back(word);
    word.clear();
    in_word = false;
  };
  while (i < n) {
    const wchar_t c = script[i];
    if (c == L' ' || c == L'\t') {
      end_word();
      ++i;
    } else if (c == L'\'') {
      const size_t close = script.find(L'\'', i + 1);
      if (close == std::wstring::npos) {
        why = L"unterminated single quote";
        return std::nullopt;
      }
      word.append(script, i + 1, close - i - 1);
      in_word = true;
      i = close + 1;
    } else if (c == L'"') {
      // "$@" standing alone as a word: the positional arguments, one word each.
      if (!in_word && script.compare(i, 4, L"\"$@\"") == 0 &&
          (i + 4 == n || script[i + 4] == L' ' || script[i + 4] == L'\t')) {
        words.insert(words.end(), positional.begin(), positional.end());
        i += 4;
        continue;
      }
      in_word = true;
      ++i;
      for (;;) {
        if (i == n) {
          why = L"unterminated double quote";
          return std::nullopt;
        }
        const wchar_t d = script[i];
        if (d == L'"') {
          ++i;
          break;
        }
        if (d == L'$' || d == L'`') {
          why = L"expansions are not supported";
          return std::nullopt;
        }
        if (d == L'\\' && i + 1 < n &&
            (script[i + 1] == L'"' || script[i + 1] == L'\\' || script[i + 1] == L'$' ||
             script[i + 1] == L'`')) {
          word += script[i + 1];
          i += 2;
          continue;
        }
        word += d;
        ++i;
      }
    } else if (c == L'\\') {
      if (i + 1 == n || script[i + 1] == L'\n') {
        why = L"a line continuation is not supported";
        return std::nullopt;
      }
      word += script[i + 1];
      in_word = true;
      i += 2;
    } else if (std::wstring_view(L"|&;<>()$`*?[\n\r").find(c) != std::wstring_view::npos ||
               (!in_word && (c == L'#' || c == L'~'))) {
      why = L"only one plain command is supported";
      return std::nullopt;
    } else {
      if (c == L'=' && words.empty()) {
        why = L"variable assignments are not supported";
        return std::nullopt;
      }
      word += c;
      in_word = true;
      ++i;
    }
  }
  end_word();
  return words;
}

// The program a command word names: a name without a folder is looked up on
// PATH (git puts its own folder first there), as a shell would.
std::optional<std::wstring> resolve(const std::wstring& name) {
  const bool has_folder = name.find_first_of(L"/\\:") != std::wstring::npos;
  std::wstring path_var;
  if (!has_folder) {
    const DWORD size = ::GetEnvironmentVariableW(L"PATH", nullptr, 0);
    if (size == 0) return std::nullopt;
    path_var.resize(size);
    path_var.resize(::GetEnvironmentVariableW(L"PATH", path_var.data(), size));
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD got = ::SearchPathW(has_folder ? nullptr : path_var.c_str(), name.c_str(), L".exe",
                                    static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (got == 0) return std::nullopt;
    if (got < found.size()) {
      found.resize(got);
      return found;
    }
    found.resize(got);
  }
}

// The arguments of this program's command line, read as git writes a
// command line for a program named "sh" (it takes any sh on the search path
// for an MSYS2 one and quotes for that): an argument holding a blank or one of
// \ " ' { ? * ~ is wrapped in double quotes, with a backslash before each
// backslash and double quote; any other argument stands bare. Any other
// backslash is taken as it stands.
std::vector<std::wstring> command_line_arguments() {
  const std::wstring line = ::GetCommandLineW();
  std::vector<std::wstring> args;
  size_t i = 0;
  const size_t n = line.size();
  for (;;) {
    while (i < n && (line[i] == L' ' || line[i] == L'\t')) ++i;
    if (i == n) break;
    std::wstring arg;
    bool quoted = false;
    for (; i < n; ++i) {
      const wchar_t c = line[i];
      if (quoted) {
        if (c == L'\\' && i + 1 < n && (line[i + 1] == L'\\' || line[i + 1] == L'"')) {
          arg += line[++i];
        } else if (c == L'"') {
          quoted = false;
        } else {
          arg += c;
        }
      } else if (c == L' ' || c == L'\t') {
        break;
      } else if (c == L'"') {
        quoted = true;
      } else {
        arg += c;
      }
    }
    args.push_back(std::move(arg));
  }
  return args;
}

}  // namespace

int wmain(int, wchar_t**) {
  const std::vector<std::wstring> args = command_line_arguments();
  const int argc = static_cast<int>(args.size());
  std::vector<const wchar_t*> argv;
  for (const std::wstring& a : args) argv.push_back(a.c_str());
  if (argc < 3 || args[1] != L"-c") {
    std::fwprintf(stderr, L"sh: only `sh -c COMMAND [NAME [ARG...]]` is supported\n");
    return 2;
  }
  const std::wstring script = argv[2];
  // After the command come $0 and then the positional arguments.
  std::vector<std::wstring> positional;
  for (int i = 4; i < argc; ++i) positional.emplace_back(argv[i]);
  std::wstring why;
  const auto words = split(script, positional, why);
  if (!words) return refuse(why, script);
  if (words->empty()) return 0;
  const auto program = resolve(words->front());
  if (!program) {
    std::fwprintf(stderr, L"sh: %ls: not found\n", words->front().c_str());
    return 127;
  }
  std::wstring command_line;
  for (const std::wstring& w : *words) {
    if (!command_line.empty()) command_line += L' ';
    command_line += korvel::testing::windows_argument(w);
  }
  // The command gets this shell's standard streams, as an exec would give it.
  STARTUPINFOW info{};
  info.cb = sizeof info;
  info.dwFlags = STARTF_USESTDHANDLES;
  info.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  info.hStdOutput = ::GetStdHandle(STD_OUTPUT_HANDLE);
  info.hStdError = ::GetStdHandle(STD_ERROR_HANDLE);
  for (HANDLE h : {info.hStdInput, info.hStdOutput, info.hStdError}) {
    if (h && h != INVALID_HANDLE_VALUE)
      ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
  }
  // Started without a console of our own (git starts its pack programs so),
  // a console program would get a new one, and under wine with it a console
  // host and a desktop process that hold the caller's output open for many
  // seconds after the command has ended. It gets none: the pack programs
  // talk over their standard streams alone, and a hidden console would cost
  // wine a console host's start for each.
  const DWORD flags = ::GetConsoleWindow() ? 0 : DETACHED_PROCESS;
  PROCESS_INFORMATION started{};
  // Under load wine now and then fails a plain start with ERROR_INTERNAL_ERROR
  // (a loop of starts with nothing of ours around them does it too); nothing
  // was started then, and the start is tried again. Any other failure stands.
  DWORD error = ERROR_SUCCESS;
  for (int attempt = 0; attempt < kStartAttempts; ++attempt) {
    if (::CreateProcessW(program->c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                         nullptr, nullptr, &info, &started)) {
      error = ERROR_SUCCESS;
      break;
    }
    error = ::GetLastError();
    if (error != ERROR_INTERNAL_ERROR) break;
  }
  if (error != ERROR_SUCCESS) {
    std::fwprintf(stderr, L"sh: %ls: cannot start (error %lu)\n", words->front().c_str(), error);
    return 126;
  }
  ::CloseHandle(started.hThread);
  ::WaitForSingleObject(started.hProcess, INFINITE);
  DWORD code = 1;
  ::GetExitCodeProcess(started.hProcess, &code);
  ::CloseHandle(started.hProcess);
  return static_cast<int>(code);
}
