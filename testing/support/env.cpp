#include "testing/support/env.h"

#include <stdlib.h>

#ifdef _WIN32
#include "util/path_text.h"
#endif

namespace korvel::testing {

#ifdef _WIN32

// A variable is set as a parent process hands it over, as UTF-16 text in the
// wide environment, from which the C runtime makes the narrow one the program
// reads: so a test sees what a real start would give it. Text that is not
// UTF-8 cannot be set there (it arrives as U+FFFD). The C runtime's
// _wputenv_s deletes a variable set to "": an empty value cannot be made
// there, which tests that need one say. A path's native form is the wide text
// of its UTF-8.
void set_env(const std::string& name, const std::string& value) {
  _wputenv_s(util::path_from_utf8(name).c_str(), util::path_from_utf8(value).c_str());
}
void unset_env(const std::string& name) { _wputenv_s(util::path_from_utf8(name).c_str(), L""); }

#else

void set_env(const std::string& name, const std::string& value) {
  ::setenv(name.c_str(), value.c_str(), 1);
}
void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

#endif

}  // namespace korvel::testing
