// One argument of a Windows command line, written so that the C runtime's
// parser (CommandLineToArgvW's rules) reads it back whole. For the test
// programs that start others on Windows (the test support, the fake agents,
// the tests' own sh.exe): they keep a quoting of their own, apart from the
// product's that their tests check. Standard library only, as sh.exe links
// nothing else.
#pragma once

#include <cstddef>
#include <string>

namespace korvel::testing {

// In double quotes; each run of backslashes before a double quote (one
// written, or the closing one) doubled and the written double quote escaped;
// other backslashes stay single.
inline std::wstring quoted_windows_argument(const std::wstring& arg) {
  std::wstring out = L"\"";
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    out += c;
  }
  out.append(backslashes * 2, L'\\');
  out += L'"';
  return out;
}

// The same, but left bare when nothing in it needs quotes; "" when empty.
inline std::wstring windows_argument(const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) return arg;
  return quoted_windows_argument(arg);
}

}  // namespace korvel::testing
