#include "testing/support/env.h"

#include <stdlib.h>

#ifdef _WIN32
#include <windows.h>

#include <string>
#endif

namespace korvel::testing {

#ifdef _WIN32

namespace {

std::wstring utf16(const std::string& text) {
  if (text.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n);
  return out;
}

}  // namespace

// A variable is set as a parent process hands it over, as UTF-16 text in the
// wide environment, from which the C runtime makes the narrow one the program
// reads: so a test sees what a real start would give it. Text that is not
// UTF-8 cannot be set there (it arrives as U+FFFD). The C runtime's
// _wputenv_s deletes a variable set to "": an empty value cannot be made
// there, which tests that need one say.
void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(utf16(name).c_str(), utf16(value).c_str());
}
void unset_env(const std::string& name) { _wputenv_s(utf16(name).c_str(), L""); }

#else

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

#endif

}  // namespace korvel::testing
